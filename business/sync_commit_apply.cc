/*
 * Takes a peer's commit with its payload, checks what can be checked without the store, and queues
 * the rest behind the connection's earlier changes to the same block. The checks run from cheap to
 * costly: the commit's form, the blocklist, the memory budget, then decoding. A request refused by
 * one of them never takes a place in the change order. The store's result becomes the reply in
 * on_applied.
 */
#include "business/sync_commit_apply.h"

#include <utility>

#include "business/block_replies.h"
#include "business/reply_text.h"
#include "business/request_body_hold.h"
#include "business/request_field_checks.h"
#include "business/sync_record_json.h"
#include "protocol/base64.h"
#include "protocol/json_fields.h"
#include "storage/block_layout.h"
#include "storage/block_store.h"

namespace qel::business {

using protocol::ErrorCode;

SyncCommitApply::SyncCommitApply(storage::BlockStore& store, BlocklistGate gate)
    : store_(store), gate_(std::move(gate)) {}

void SyncCommitApply::apply_commit_with_action(std::shared_ptr<Request> session,
                                               const nlohmann::json& request,
                                               std::string action, SessionState& state) {
  const auto commit = request.is_object() ? request.find("commit") : request.end();
  // The order of these tests matters: commit is dereferenced only once it is known not to be the
  // end iterator.
  if (!request.is_object() || commit == request.end() || !commit->is_object()) {
    return send_error_reply(session, ErrorCode::INVALID_INPUT, action, "",
                            reason_details("missing commit object"));
  }
  const std::string block_id = protocol::json_value_string(*commit, "block_id", "");
  // The id names journal files; anything but its own form stops here.
  if (!storage::is_valid_commit_id(protocol::json_value_string(*commit, "commit_id", ""))) {
    return send_error_reply(session, ErrorCode::INVALID_INPUT, action, block_id,
                            reason_details("invalid commit_id"));
  }
  // A peer's change to a blocked or tombstoned block would undo the
  // blocklist on this node, as a client's would.
  if (!gate_.admit(session, action, block_id, system::EnforcementOperation::write)) return;
  // Held by reference so that a large text is not copied. It points to text this call does not
  // own, so the queued work below captures the decoded payload instead.
  const std::string& body_b64 = json_string_ref(request, "body_b64");
  const std::uint64_t room = decoded_size_bound(body_b64);
  // Claims the upper bound before decoding, so the memory is counted before it is used. A null
  // claim means the request was refused, and nothing more may be sent.
  const std::shared_ptr<BudgetClaim> held =
      hold_request_body(session, state.budget, room, action, block_id);
  if (!held) return;
  protocol::Base64Decoded decoded = protocol::base64_decode(body_b64);
  if (!decoded.ok()) {
    return send_error_reply(session, ErrorCode::INVALID_PAYLOAD, action, "",
                            base64_refusal_details("body_b64", body_b64, decoded));
  }
  storage::Bytes payload = std::move(decoded.bytes);
  // The claim was for a bound, so the surplus goes back: with room 6 and a payload of 4 bytes, 2
  // are released. The comparison also keeps the unsigned subtraction from wrapping.
  if (payload.size() < room) held->release_buffered(room - payload.size());
  // Decoding has succeeded by now, so only this test tells a commit sent without payload from text
  // that yielded no bytes.
  if (payload.empty() && !body_b64.empty()) {
    return send_error_reply(session, ErrorCode::INVALID_PAYLOAD, action, "",
                            reason_details("body_b64 decodes to nothing"));
  }
  // The work may run after this call has returned, so it owns its commit and payload. Each
  // callback has its own session, block_id and action and can answer by itself.
  state.change_order.take(block_id)->run(
      "sync_commit_apply",
      [this, session, commit = *commit, payload = std::move(payload), block_id,
       action](BlockChangeOrder::Turn& turn) mutable {
        // Commit and payload are moved out, so this callback can do its work only once. The
        // store's completion goes through turn.ending because the store may finish after the
        // callback has returned.
        store_.apply_commit(std::move(commit), std::move(payload),
                            turn.ending([session, block_id, action](
                                            storage::ApplyCommitResult result) {
                              on_applied(session, block_id, action, result);
                            }));
      },
      [session, block_id, action] {
        send_error_reply(session, ErrorCode::INTERNAL_ERROR, action, block_id);
      });
}

void SyncCommitApply::handle_sync_push_manifest(std::shared_ptr<Request> session,
                                                const nlohmann::json& request,
                                                SessionState& state) {
  // Only the presence of both keys is tested; a commit that is not an object is refused by the
  // call below. Replies then carry "sync_apply_commit", not the action the peer sent.
  if (request.is_object() && request.contains("body_b64") && request.contains("commit")) {
    return apply_commit_with_action(std::move(session), request, "sync_apply_commit", state);
  }
  const auto commit = request.is_object() ? request.find("commit") : request.end();
  // The id serves only to name the block in the refusal. One inside the commit object is preferred
  // to one at the top level.
  const std::string block_id =
      (request.is_object() && commit != request.end() && commit->is_object())
          ? protocol::json_value_string(*commit, "block_id", "")
          : protocol::json_value_string(request, "block_id", "");
  send_error_reply(session, ErrorCode::NEED_MORE_BLOCKS, "sync_push_manifest",
                   block_id,
                   {{"reason", "manifest accepted only with body_b64 or follow-up chunks"},
                    {"supported_apply", "sync_apply_commit"}});
}

void SyncCommitApply::on_applied(const std::shared_ptr<Request>& session,
                                 const std::string& block_id, const std::string& action,
                                 const storage::ApplyCommitResult& result) {
  if (!result.ok) {
    nlohmann::json details = {{"current_head_hash", result.current_head_hash},
                              {"current_size", result.current_size},
                              {"current_generation", result.current_generation}};
    if (!result.refusal_reason.empty()) details["reason"] = result.refusal_reason;
    // Merged last, so a key the store supplies replaces one of the same name set above.
    details.update(result.refusal_details);
    return send_error_reply(session, result.code, action, block_id, details);
  }
  nlohmann::json reply = manifest_state(result.manifest);
  reply["action"] = action;
  reply["protocol"] = "v3";
  // A duplicate takes the success path and gets the same fields as a fresh commit, so a peer that
  // sends a commit again can treat both as done.
  reply["status"] = result.commit.duplicate ? "duplicate" : "ok";
  reply["commit"] = sync_commit_info_json(result.commit);
  reply["block_id"] = result.manifest.block_id;
  session->reply(reply);
}

}  // namespace qel::business
