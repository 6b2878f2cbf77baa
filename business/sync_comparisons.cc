/*
 * Answers the sync actions that compare this node's stored state with a peer's. Each handler takes
 * what it needs out of the request, then calls the store with a completion that owns the session
 * and builds the reply when the result arrives. A failed summary becomes a refusal, in most
 * handlers with the reply body still attached, so the peer sees both the code and what the store
 * reported. Only the deep scrub passes the runtime control's gate first, and it holds its place
 * there until the completion is gone.
 */
#include "business/sync_comparisons.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "business/mutation_gate_refusal.h"
#include "business/reply_text.h"
#include "business/request_field_checks.h"
#include "business/sync_compare_status.h"
#include "business/sync_record_json.h"
#include "protocol/block_id.h"
#include "protocol/error_response.h"
#include "protocol/json_fields.h"
#include "storage/block_store.h"
#include "system/runtime_control.h"

namespace qel::business {

using nlohmann::json;
using protocol::ErrorCode;

namespace {

// The 17-key block state of a scrub reply: the block record in the
// manifest's own names ("size_bytes"), with its last sync error.
json scrub_state_json(const storage::BlockManifest& manifest) {
  // The shared record builder names the length "size"; it is replaced here, not added to, so the
  // reply does not carry the same number under two names.
  json state = sync_block_info_json(storage::block_info_from_manifest(manifest), manifest.block_id);
  state["size_bytes"] = manifest.size_bytes;
  state.erase("size");
  state["last_sync_error"] = null_when_empty(manifest.last_sync_error);
  return state;
}

// The code a failed summary names ("error"), else `fallback`.
ErrorCode summary_error_code(const json& summary, ErrorCode fallback) {
  const std::string name = protocol::json_value_string(summary, "error", "");
  // Turns a name back into its code by trying each value from 0 up to INTERNAL_ERROR. A code
  // numbered above INTERNAL_ERROR would not be found and would come back as the fallback, so
  // INTERNAL_ERROR has to keep the highest value.
  for (std::uint32_t n = 0; n <= static_cast<std::uint32_t>(ErrorCode::INTERNAL_ERROR); ++n) {
    const auto code = static_cast<ErrorCode>(n);
    if (protocol::error_code_name(code) == name) return code;
  }
  return fallback;
}

bool summary_failed(const json& summary) {
  return protocol::json_value_string(summary, "status", "") == "error";
}

// The code a reply carrying `summary` refuses with when `failed`: the one
// the summary names; none when it did not fail.
std::optional<ErrorCode> summary_refusal(bool failed, const json& summary) {
  if (!failed) return std::nullopt;
  return summary_error_code(summary, ErrorCode::INTERNAL_ERROR);
}

// Sends the same body either way; `refusal` only decides whether it goes out as a refusal with
// that code or as a normal reply.
void answer(Request& session, std::optional<ErrorCode> refusal, const json& reply) {
  if (refusal) return session.refuse(*refusal, reply);
  session.reply(reply);
}

// Why a scrub refused: a body that no longer matches its manifest by
// name; any other code's reason is its name as words.
json scrub_refusal_details(const storage::ScrubResult& scrub) {
  if (scrub.code == ErrorCode::MANIFEST_BODY_MISMATCH) {
    return {{"reason", "block body does not match its manifest: block quarantined"}};
  }
  return nullptr;
}

}  // namespace

SyncComparisons::SyncComparisons(storage::BlockStore& store,
                                 system::RuntimeControl* runtime_control,
                                 std::size_t max_reply_bytes)
    : store_(store), runtime_control_(runtime_control), max_reply_bytes_(max_reply_bytes) {}

void SyncComparisons::handle_sync_cluster_snapshot(std::shared_ptr<Request> session,
                                                   const json&) {
  send_snapshot(std::move(session), "sync_cluster_snapshot");
}

void SyncComparisons::handle_sync_peer_inventory(std::shared_ptr<Request> session,
                                                 const json&) {
  send_snapshot(std::move(session), "sync_peer_inventory");
}

// `action` is kept as a bare pointer until the store completes, which can be after this call
// returns, so it must point at text that lives that long. Both callers pass string literals.
void SyncComparisons::send_snapshot(std::shared_ptr<Request> session,
                                    const char* action) {
  store_.cluster_snapshot([session = std::move(session), action](json snapshot) {
    if (!snapshot.is_object()) snapshot = {{"status", "error"}, {"error", "INTERNAL_ERROR"}};
    snapshot["action"] = action;
    snapshot["protocol"] = "v3";
    answer(*session, summary_refusal(summary_failed(snapshot), snapshot), snapshot);
  });
}

void SyncComparisons::handle_sync_compare_root(std::shared_ptr<Request> session,
                                               const json& request) {
  // Copied out of the request because the completion may run after this handler has returned, when
  // the reference can no longer be relied on.
  std::string data_hash = protocol::json_value_string(request, "root_data_hash", "");
  std::string state_hash = protocol::json_value_string(request, "root_state_hash", "");
  store_.cluster_snapshot([session = std::move(session), data_hash = std::move(data_hash),
                           state_hash = std::move(state_hash)](json snapshot) {
    // The outcome and the refusal are both worked out before the reply is built, since building it
    // moves the snapshot into "local" and leaves nothing to read.
    const std::string outcome = root_compare_status(snapshot, data_hash, state_hash);
    const std::optional<ErrorCode> refusal = summary_refusal(summary_failed(snapshot), snapshot);
    answer(*session, refusal,
           {{"action", "sync_compare_root"},
            {"protocol", "v3"},
            {"status", refusal ? "error" : "ok"},
            {"compare_status", outcome},
            {"local", std::move(snapshot)},
            {"remote_root_data_hash", null_when_empty(data_hash)},
            {"remote_root_state_hash", null_when_empty(state_hash)}});
  });
}

void SyncComparisons::handle_sync_compare_folder(std::shared_ptr<Request> session,
                                                 const json& request) {
  const std::string prefix = protocol::json_value_string(request, "prefix", "");
  std::string data_hash = protocol::json_value_string(request, "folder_data_hash", "");
  std::string state_hash = protocol::json_value_string(request, "folder_state_hash", "");
  // The reply's keys beside "blocks" take well under this.
  constexpr std::size_t kEnvelopeBytes = 4096;
  // A local copy lets the completion capture the number instead of `this`.
  const std::size_t max_reply_bytes = max_reply_bytes_;
  const auto on_summary = [session = std::move(session), data_hash = std::move(data_hash),
                           state_hash = std::move(state_hash), max_reply_bytes](json summary) {
    // Caught before the general path, which would refuse with the same code but attach the summary
    // as "local" instead of giving the limit and the prefix.
    if (protocol::json_value_string(summary, "error", "") == "PAYLOAD_TOO_LARGE") {
      return send_reply_too_large(session, "sync_compare_folder", "", max_reply_bytes,
                                  {{"prefix", summary.value("prefix", "")}});
    }
    // A summary with no status counts as an error and is refused with the code it names, or
    // INTERNAL_ERROR. A status other than "ok" or "error" is passed on without a refusal, with
    // "compare_status" "UNKNOWN".
    const std::string status = protocol::json_value_string(summary, "status", "error");
    const std::string outcome = folder_compare_status(summary, data_hash, state_hash);
    const std::optional<ErrorCode> refusal = summary_refusal(status == "error", summary);
    answer(*session, refusal,
           {{"action", "sync_compare_folder"},
            {"protocol", "v3"},
            {"status", status},
            {"compare_status", outcome},
            {"local", std::move(summary)}});
  };
  // The store gets the limit less the envelope: a limit of 10000 leaves 5904 bytes for the
  // listing. At 4096 or below the budget is 0, because the unsigned subtraction would otherwise
  // wrap round to a huge one.
  store_.folder_summary(prefix, on_summary,
                        max_reply_bytes_ > kEnvelopeBytes ? max_reply_bytes_ - kEnvelopeBytes : 0);
}

void SyncComparisons::handle_sync_compare_block(std::shared_ptr<Request> session,
                                                const json& request) {
  const std::string block_id = protocol::json_value_string(request, "block_id", "");
  // Checked before "deep_scrub" is read, so a malformed id is answered BLOCK_ID_INVALID whatever
  // else the request holds, and the store is not asked.
  if (!protocol::is_valid_block_id(block_id)) {
    return send_error_reply(session, ErrorCode::BLOCK_ID_INVALID, "sync_compare_block", block_id,
                            reason_details(kReasonBlockIdForm));
  }
  const auto deep_scrub = request.find("deep_scrub");
  if (deep_scrub != request.end() && deep_scrub->get<bool>()) {
    return do_deep_scrub(std::move(session), block_id);
  }
  store_.get_block_info(block_id, [session = std::move(session), block_id](storage::BlockInfo info) {
    if (!info.ok) return send_error_reply(session, info.code, "sync_compare_block", block_id);
    json reply = sync_block_info_json(info, block_id);
    reply["action"] = "sync_compare_block";
    reply["protocol"] = "v3";
    reply["status"] = "ok";
    // Without a deep scrub the outcome comes from this node's own sync status; no hash is taken
    // from the request.
    reply["compare_status"] = block_compare_status(info.sync_status);
    session->reply(reply);
  });
}

void SyncComparisons::do_deep_scrub(std::shared_ptr<Request> session,
                                    const std::string& block_id) {
  // Held until the reply: a drain waits for the scrub as for any mutation.
  std::shared_ptr<void> in_flight;
  // With no runtime control the token stays empty and the scrub goes ahead; with one, an empty
  // token means the gate refused.
  if (runtime_control_) {
    in_flight = runtime_control_->try_start_mutation();
    if (!in_flight) {
      return send_error_reply(session, ErrorCode::SERVICE_UNAVAILABLE, "sync_compare_block",
                              block_id,
                              gate_refusal_details(*runtime_control_));
    }
  }
  // The token moves into the completion along with the session. Left as a local it would be
  // released when this function returns, and a drain could finish while the scrub was still
  // running.
  store_.scrub(block_id, [session = std::move(session), block_id,
                          in_flight = std::move(in_flight)](storage::ScrubResult scrub) {
    // A refused scrub is a refusal like any other (its details say why),
    // with the block's state and hashes besides.
    json reply = scrub.ok ? json{{"action", "sync_compare_block"},
                                 {"protocol", "v3"},
                                 {"status", "ok"},
                                 {"block_id", block_id}}
                          : protocol::make_error_response(scrub.code, "sync_compare_block",
                                                          block_id, "", "",
                                                          scrub_refusal_details(scrub), "v3");
    // Set on success and on refusal alike, so after a mismatch the peer can see which of the two
    // hash pairs differs.
    reply["compare_status"] = scrub_compare_status(scrub);
    reply["state"] = scrub_state_json(scrub.manifest);
    reply["expected_content_hash"] = scrub.expected_content_hash;
    reply["actual_content_hash"] = scrub.actual_content_hash;
    reply["expected_physical_body_hash"] = scrub.expected_physical_body_hash;
    reply["actual_physical_body_hash"] = scrub.actual_physical_body_hash;
    answer(*session, scrub.ok ? std::nullopt : std::optional(scrub.code), reply);
  });
}

void SyncComparisons::handle_sync_repair_plan(std::shared_ptr<Request> session,
                                              const json& request) {
  std::string mode = protocol::json_value_string(request, "mode", "dry_run");
  // Only "execute" is rewritten; any other mode is echoed as sent, and the plan is the same for
  // each.
  if (mode == "execute") mode = "dry_run";
  store_.cluster_snapshot([session = std::move(session), mode = std::move(mode)](json snapshot) {
    if (!snapshot.is_object() || summary_failed(snapshot)) {
      // The fallback here is SERVICE_UNAVAILABLE, where the other snapshot replies use
      // INTERNAL_ERROR. It applies when the failed snapshot names no known code.
      return send_error_reply(session,
                              summary_error_code(snapshot, ErrorCode::SERVICE_UNAVAILABLE),
                              "sync_repair_plan", "", {{"reason", "cluster snapshot unavailable"}});
    }
    // The id, the root hashes and the plan all come from one snapshot, so a peer can tell which
    // state the advice belongs to.
    session->reply(
        {{"action", "sync_repair_plan"},
         {"protocol", "v3"},
         {"status", "ok"},
         {"mode", mode},
         {"execute_supported", false},
         {"snapshot_id", protocol::json_value_string(snapshot, "snapshot_id", "")},
         {"root_data_hash", protocol::json_value_string(snapshot, "root_data_hash", "")},
         {"root_state_hash", protocol::json_value_string(snapshot, "root_state_hash", "")},
         {"plan", repair_plan_entries(snapshot)}});
  });
}

}  // namespace qel::business
