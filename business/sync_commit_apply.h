#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "business/session_budget.h"
#include "business/session_state.h"
#include "business/storage_enforcement_gate.h"
#include "storage/storage_records.h"
#include "business/request.h"

namespace qel::storage {
class BlockStore;
}

namespace qel::business {

// The sync actions that change a block's content: a peer sends a commit
// record with its payload and the store checks, applies and journals it.
// Nothing is kept between requests: a manifest pushed without its payload is
// refused, not stored.
//
// Made once by the sync handler and alive for the whole process; the block
// store (and the gate's settings) must outlive it. Methods run on the connection's strand; replies of
// admitted commits come from the store's completion on any I/O thread.
// Completions hold the session pointer they were given (which keeps a
// mutating request counted in flight) until their one reply is sent.
class SyncCommitApply {
 public:
  // Commits for a block `gate` refuses are answered with its reply.
  explicit SyncCommitApply(storage::BlockStore& store, BlocklistGate gate = {});
  SyncCommitApply(const SyncCommitApply&) = delete;
  SyncCommitApply& operator=(const SyncCommitApply&) = delete;

  // sync_apply_commit and sync_commit_apply: "commit" (an object) and
  // "body_b64" (the payload in base64, "" for none) go to the store; the
  // replies carry `action`. Refused at once: a missing commit object, a
  // commit id that is not 64 lowercase hex characters (INVALID_INPUT), a
  // "body_b64" that is not standard base64 (INVALID_PAYLOAD with the
  // offset) or that is not empty but decodes to nothing (INVALID_PAYLOAD), and
  // a block the blocklist gate refuses for writing (its code and details).
  // A linear commit whose generation is not above the block's is answered
  // COMMIT_BASE_MISMATCH with the block's current_* and a "reason".
  // The store's refusals carry the block's current_* state, and a "reason"
  // when the store gave one (a commit id that is not the commit's own, a
  // generation out of range). The payload counts on state.budget from
  // before it is decoded until the reply (past it: SERVICE_UNAVAILABLE at
  // once, after the commit checks). The commit goes to the store in its
  // turn among the connection's changes to the block (state.change_order).
  void apply_commit_with_action(std::shared_ptr<Request> session,
                                const nlohmann::json& request, std::string action,
                                SessionState& state);

  // Forwards to the apply of "sync_apply_commit" when the request has both
  // "body_b64" and "commit"; otherwise NEED_MORE_BLOCKS.
  void handle_sync_push_manifest(std::shared_ptr<Request> session,
                                 const nlohmann::json& request, SessionState& state);

 private:
  static void on_applied(const std::shared_ptr<Request>& session,
                         const std::string& block_id, const std::string& action,
                         const storage::ApplyCommitResult& result);

  // Set at construction.
  storage::BlockStore& store_;
  const BlocklistGate gate_;
};

}  // namespace qel::business
