#pragma once

// Applies a commit replicated from a peer: checks fencing, the payload hash
// and the seal claim, then either replaces or extends a linear body whose
// base matches, merges a mergeable entry into the block's entry set, answers
// a commit the block already has as a duplicate, or records a base mismatch
// as a conflict. Applied commits are journalled without an outbox record and
// leave an inbox receipt saying what became of them.

#include <nlohmann/json.hpp>

#include "storage/store_context.h"
#include "storage/wall_clock.h"
#include <functional>
#include "storage/storage_records.h"

namespace qel::storage {

class CommitApply {
 public:
  // `store` must outlive the object.
  explicit CommitApply(StoreContext& store, std::function<std::uint64_t()> now_us = system_now_us)
      : store_(store), now_us_(std::move(now_us)) {}

  // Runs on a worker thread; takes the block's mutex from loading the block's
  // state to the end. The commit is outside input: a document that is not a
  // commit record object, or whose "meta_chain_sealed" is not a boolean, is
  // refused with INVALID_PAYLOAD, and a commit id that is not 64 lowercase
  // hex characters with INVALID_INPUT, before any file is touched and
  // without a receipt. Every outcome is in the result; nothing throws for
  // bad input.
  ApplyCommitResult run(const nlohmann::json& commit_json, const Bytes& payload) const;

 private:
  ApplyCommitResult apply(CommitInfo commit, const Bytes& payload) const;

  StoreContext& store_;
  std::function<std::uint64_t()> now_us_;
};

}  // namespace qel::storage
