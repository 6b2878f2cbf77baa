#pragma once

// Applies a commit replicated from a peer: answers a commit the journal
// already holds as a duplicate before anything else, checks the seal,
// fencing, the payload hash and the seal claim, then either replaces or
// extends a linear body whose base matches, merges a mergeable entry into
// the block's entry set, answers a commit the block already has as a
// duplicate, or records a base mismatch as a conflict. Applied commits (and
// linear ones whose new head the block already has) are journalled without
// an outbox record and leave an inbox receipt saying what became of them.
//
// The rules a block keeps hold for peers too: a linear commit's generation
// must be above the block's (else COMMIT_BASE_MISMATCH with the block's
// state and a reason, nothing written), the lease epoch never goes down (a
// commit with epoch 0 keeps the block's), and a seal is computed from the
// body for every op that replaces it, as for a local full write.

#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "storage/lease_fence.h"
#include "storage/storage_records.h"
#include "storage/store_context.h"
#include "storage/wall_clock.h"

namespace qel::storage {

// The largest generation a peer's commit may carry: the writes that follow
// it each add one, and a wrapped generation would read as older than all.
inline constexpr std::uint64_t kMaxPeerGeneration = (std::uint64_t{1} << 63) - 1;
// The largest lease epoch a peer's commit may carry: the bound of the fence
// every door passes (lease_fence.h).
inline constexpr std::uint64_t kMaxPeerLeaseEpoch = kMaxLeaseEpoch;

// Why a peer's commit cannot be taken as it claims itself, or null: its
// commit id is not the hash of its own canonical text, its generation is
// above kMaxPeerGeneration or its lease epoch above kMaxPeerLeaseEpoch.
// Pure; any thread.
const char* peer_commit_refusal(const CommitInfo& commit);

class CommitApply {
 public:
  // `store` must outlive the object.
  explicit CommitApply(StoreContext& store, std::function<std::uint64_t()> now_us = system_now_us)
      : store_(store), now_us_(std::move(now_us)) {}

  // Runs on a worker thread; takes the block's mutex from loading the block's
  // state to the end. The commit is outside input: a document that is not a
  // commit record object, or whose "meta_chain_sealed" is not a boolean, is
  // refused with INVALID_PAYLOAD, and a commit id that is not 64 lowercase
  // hex characters, or a commit that peer_commit_refusal refuses (with its
  // reason in the result), with INVALID_INPUT, before any file is touched
  // and without a receipt. Every outcome is in the result; nothing throws
  // for bad input.
  ApplyCommitResult run(const nlohmann::json& commit_json, const Bytes& payload) const;

 private:
  ApplyCommitResult apply(CommitInfo commit, const Bytes& payload) const;

  StoreContext& store_;
  std::function<std::uint64_t()> now_us_;
};

}  // namespace qel::storage
