/*
 * Connects the sync message types to the code that answers them. Block reads, commits, comparisons
 * and journal queries go to four member objects that share one block store, while the hellos,
 * ping, lease report, prepare, abort and acknowledgements are answered here at once from the
 * configuration and the request. Most types are wrapped so that the connection's state is looked
 * up and its peer trust checked on each message before the action runs; the two hellos, the ping
 * and the lease report are registered without that check. The registered handlers hold a pointer
 * to this object, so it must outlive the router's use of them.
 */
#include "business/sync_handler.h"

#include <utility>

#include "business/message_router.h"
#include "business/reply_text.h"
#include "protocol/block_id.h"
#include "protocol/error_response.h"
#include "protocol/json_fields.h"
#include "storage/block_layout.h"

namespace qel::business {

using protocol::ErrorCode;
using protocol::MessageType;

namespace {

// A braced list of plain strings becomes a JSON array. The names go to peers exactly as written,
// so changing one changes the protocol, not just this table.
const nlohmann::json kHelloFeatures = {
    "head",           "pull_plan",          "chunks",
    "apply_commit",   "idempotent_inbox",   "commit_journal",
    "canonical_hashes_v1_1", "mergeable_append", "cluster_snapshot",
    "compare_root",   "compare_folder",     "compare_block",
    "repair_plan",    "deep_scrub",         "production_quorum_v1_2",
    "sync_prepare_commit", "sync_commit_apply", "sync_commit_status",
    "sync_outbox_pull", "sync_peer_inventory", "sync_lease_observe"};

// The shorter list of the peer hello. Its names are spelled without the "sync_" prefix used in the
// list above ("prepare_commit" here, "sync_prepare_commit" there), so a peer has to match each
// name against the list it came from.
const nlohmann::json kPeerHelloFeatures = {"production_quorum_v1_2", "prepare_commit",
                                           "commit_apply",           "commit_status",
                                           "outbox_pull",            "peer_inventory",
                                           "lease_observe"};

std::string request_string(const nlohmann::json& request, const char* key,
                           const std::string& fallback = "") {
  return protocol::json_value_string(request, key, fallback);
}

}  // namespace

// The journal is given the member `node_id_`, because the parameter has already been moved from.
// Members are built in the order the class declares them, so `node_id_` has to stay declared
// before `journal_`. The comparisons take their default reply limit, which is the same
// kPeerMessageLimit that is passed to the block reads by name.
SyncHandler::SyncHandler(const StorageSyncConfig& sync, const StorageConfig& storage,
                         std::string node_id, storage::BlockStore& store,
                         system::RuntimeControl* runtime_control,
                         BlocklistGate enforcement)
    : sync_(sync),
      node_id_(std::move(node_id)),
      commit_apply_(store, enforcement),
      block_reads_(store, kPeerMessageLimit, enforcement),
      comparisons_(store, runtime_control),
      journal_(storage, node_id_, store) {}

void SyncHandler::register_all(MessageRouter& router, SessionStateLookup lookup) {
  // Wraps an action that has no use for the connection's state and drops that argument. The outer
  // lambda captures by reference but is only called inside this function; the handler it registers
  // owns its copy of the action.
  const auto peer = [&](MessageType type, PeerAction action) {
    router.register_handler(
        type, for_peers(lookup, protocol::message_type_name(type),
                        [action = std::move(action)](auto session, const auto& r, const auto&) {
                          action(std::move(session), r);
                        }));
  };
  // The actions that carry a payload count it on the connection's budget.
  const auto peer_with_budget = [&](MessageType type, SessionStateHandler action) {
    router.register_handler(type,
                            for_peers(lookup, protocol::message_type_name(type), std::move(action)));
  };
  // Registered without for_peers, so it is answered whatever the connection's trust. It reads
  // nothing from the request.
  router.register_handler(MessageType::SyncHello,
                          [this](auto session, const auto&) { handle_sync_hello(session); });
  peer(MessageType::SyncHead,
       [this](auto session, const auto& r) { block_reads_.handle_sync_head(std::move(session), r); });
  peer_with_budget(MessageType::SyncPushManifest,
                   [this](auto session, const auto& r, const auto& state) {
                     commit_apply_.handle_sync_push_manifest(std::move(session), r, *state);
                   });
  peer(MessageType::SyncPullPlan, [this](auto session, const auto& r) {
    block_reads_.handle_sync_pull_plan(std::move(session), r);
  });
  peer(MessageType::SyncGetChunk, [this](auto session, const auto& r) {
    block_reads_.handle_sync_get_chunk(std::move(session), r);
  });
  // Runs the same code as SyncCommitApply further down; the action name passed in is the only
  // difference between the two registrations.
  peer_with_budget(MessageType::SyncApplyCommit,
                   [this](auto session, const auto& r, const auto& state) {
                     commit_apply_.apply_commit_with_action(std::move(session), r,
                                                            "sync_apply_commit", *state);
                   });
  // The acknowledgement handlers reply before they return and take the session by reference, so it
  // is not moved here as it is for the handlers that wait on the store.
  peer(MessageType::SyncAck, [this](auto session, const auto& r) { handle_sync_ack(session, r); });
  peer(MessageType::SyncClusterSnapshot, [this](auto session, const auto& r) {
    comparisons_.handle_sync_cluster_snapshot(std::move(session), r);
  });
  peer(MessageType::SyncCompareRoot, [this](auto session, const auto& r) {
    comparisons_.handle_sync_compare_root(std::move(session), r);
  });
  peer(MessageType::SyncCompareFolder, [this](auto session, const auto& r) {
    comparisons_.handle_sync_compare_folder(std::move(session), r);
  });
  peer(MessageType::SyncCompareBlock, [this](auto session, const auto& r) {
    comparisons_.handle_sync_compare_block(std::move(session), r);
  });
  peer(MessageType::SyncRepairPlan, [this](auto session, const auto& r) {
    comparisons_.handle_sync_repair_plan(std::move(session), r);
  });
  router.register_handler(MessageType::SyncPeerHello,
                          [this](auto session, const auto&) { handle_sync_peer_hello(session); });
  router.register_handler(MessageType::SyncPeerPing, [this](auto session, const auto& r) {
    handle_sync_peer_ping(session, r);
  });
  peer(MessageType::SyncPrepareCommit,
       [this](auto session, const auto& r) { handle_sync_prepare_commit(session, r); });
  peer(MessageType::SyncPrepareAck,
       [this](auto session, const auto& r) { handle_sync_prepare_ack(session, r); });
  peer_with_budget(MessageType::SyncCommitApply,
                   [this](auto session, const auto& r, const auto& state) {
                     commit_apply_.apply_commit_with_action(std::move(session), r,
                                                            "sync_commit_apply", *state);
                   });
  peer(MessageType::SyncApplyAck,
       [this](auto session, const auto& r) { handle_sync_apply_ack(session, r); });
  peer(MessageType::SyncCommitAbort,
       [this](auto session, const auto& r) { handle_sync_commit_abort(session, r); });
  peer(MessageType::SyncCommitStatus, [this](auto session, const auto& r) {
    journal_.handle_sync_commit_status(std::move(session), r);
  });
  peer(MessageType::SyncOutboxPull, [this](auto session, const auto& r) {
    journal_.handle_sync_outbox_pull(std::move(session), r);
  });
  peer(MessageType::SyncPeerInventory, [this](auto session, const auto& r) {
    comparisons_.handle_sync_peer_inventory(std::move(session), r);
  });
  // Also outside for_peers: the reply is made from the configuration and the request's own block
  // id, without asking the store.
  router.register_handler(MessageType::SyncLeaseObserve, [this](auto session, const auto& r) {
    handle_sync_lease_observe(session, r);
  });
}

// Wraps an action so that each message is checked when it arrives, not once at registration: a
// connection is judged by the trust its state holds at that moment. `name` is kept as a view
// inside the returned handler, so the text behind it must live as long as the handler does.
MessageHandler SyncHandler::for_peers(SessionStateLookup lookup, std::string_view name,
                                      SessionStateHandler action) {
  return with_session_state(
      std::move(lookup),
      [name, action = std::move(action)](std::shared_ptr<Request> session,
                                         nlohmann::json& request,
                                         const std::shared_ptr<SessionState>& state) {
        // When this is false the refusal has already been sent, so running the action as well
        // would answer the request twice.
        if (!admit_peer(session, name, *state, request)) return;
        action(std::move(session), request, state);
      });
}

// Returns true without sending anything when the peer is trusted. Otherwise it refuses the request
// itself, with the reason recorded in the connection's state, and returns false; the caller must
// then stop.
bool SyncHandler::admit_peer(const std::shared_ptr<Request>& session,
                             std::string_view action, const SessionState& state,
                             const nlohmann::json& request) {
  if (state.peer_trust.trusted) return true;
  session->refuse(ErrorCode::PEER_NOT_TRUSTED, protocol::make_error_response(
      ErrorCode::PEER_NOT_TRUSTED, action, protocol::named_request_ids(request),
      reason_details(state.peer_trust.reason), "v3"));
  return false;
}

void SyncHandler::handle_sync_hello(const std::shared_ptr<Request>& session) {
  session->reply({{"action", "sync_hello"},
                                 {"protocol", "v3"},
                                 {"status", "ok"},
                                 {"sync_profile", "storage-sync-v1"},
                                 {"node_id", node_id_},
                                 {"storage_version", "0.1.0"},
                                 {"features", kHelloFeatures}});
}

// Differs from the plain hello in its profile, its feature list and the cluster it names. Of the
// configured peers it gives only how many there are.
void SyncHandler::handle_sync_peer_hello(const std::shared_ptr<Request>& session) {
  session->reply({{"action", "sync_peer_hello"},
                                 {"protocol", "v3"},
                                 {"status", "ok"},
                                 {"sync_profile", "storage-sync-v1.2"},
                                 {"cluster_id", sync_.cluster_id},
                                 {"node_id", node_id_},
                                 {"peers_configured", sync_.peers.size()},
                                 {"features", kPeerHelloFeatures}});
}

// The nonce comes back unchanged, so the sender can match the reply to its ping; a ping without
// one gets an empty nonce.
void SyncHandler::handle_sync_peer_ping(const std::shared_ptr<Request>& session,
                                        const nlohmann::json& request) {
  session->reply({{"action", "sync_peer_ping"},
                                 {"protocol", "v3"},
                                 {"status", "ok"},
                                 {"node_id", node_id_},
                                 {"cluster_id", sync_.cluster_id},
                                 {"nonce", request_string(request, "nonce")}});
}

// Reports how leases are configured, not who holds one: the block id is echoed and no lease is
// looked up for it. "fencing_required" follows "lease_enabled", so the two are both true or both
// false.
void SyncHandler::handle_sync_lease_observe(const std::shared_ptr<Request>& session,
                                            const nlohmann::json& request) {
  session->reply({{"action", "sync_lease_observe"},
                                 {"protocol", "v3"},
                                 {"status", "ok"},
                                 {"node_id", node_id_},
                                 {"cluster_id", sync_.cluster_id},
                                 {"lease_enabled", sync_.lease.enabled},
                                 {"lease_backend", sync_.lease.backend},
                                 {"lease_ttl_ms", sync_.lease.ttl_ms},
                                 {"observed_block_id", request_string(request, "block_id")},
                                 {"fencing_required", sync_.lease.enabled}});
}

// Checks the form of the commit and answers "prepared", but stores nothing, and "durable_prepare"
// false tells the peer so. The peer must therefore send the commit itself in the later
// "sync_commit_apply" that the reply names, and cannot count on this node remembering the prepare.
void SyncHandler::handle_sync_prepare_commit(const std::shared_ptr<Request>& session,
                                             const nlohmann::json& request) {
  const auto commit = request.is_object() ? request.find("commit") : request.end();
  // One refusal covers three cases: a request that is not an object, one without "commit", and one
  // whose "commit" is something else, such as a string. The tests run from left to right, so the
  // iterator is followed only once it is known to point at a member.
  if (!request.is_object() || commit == request.end() || !commit->is_object()) {
    return send_error_reply(session, ErrorCode::INVALID_INPUT, "sync_prepare_commit", "",
                            reason_details("missing commit object"));
  }
  const std::string block_id = request_string(*commit, "block_id");
  const std::string commit_id = request_string(*commit, "commit_id");
  // Both ids must be well formed, and an absent one reads as "" and is judged by the same checks.
  // The refusal carries the block id as it was sent, even when the commit id is the one at fault.
  if (!protocol::is_valid_block_id(block_id) || !storage::is_valid_commit_id(commit_id)) {
    return send_error_reply(session, ErrorCode::INVALID_INPUT, "sync_prepare_commit", block_id,
                            reason_details("invalid block_id or commit_id"));
  }
  session->reply({{"action", "sync_prepare_commit"},
                                 {"protocol", "v3"},
                                 {"status", "prepared"},
                                 {"node_id", node_id_},
                                 {"block_id", block_id},
                                 {"commit_id", commit_id},
                                 {"durable_prepare", false},
                                 {"apply_action", "sync_commit_apply"}});
}

// The three acknowledgements differ only in the action name and in the status assumed when the
// peer gives none: "prepared" here, "applied" for the other two.
void SyncHandler::handle_sync_prepare_ack(const std::shared_ptr<Request>& session,
                                          const nlohmann::json& request) {
  send_acknowledgement(session, "sync_prepare_ack", request, "prepared");
}

void SyncHandler::handle_sync_apply_ack(const std::shared_ptr<Request>& session,
                                        const nlohmann::json& request) {
  send_acknowledgement(session, "sync_apply_ack", request, "applied");
}

void SyncHandler::handle_sync_ack(const std::shared_ptr<Request>& session,
                                  const nlohmann::json& request) {
  send_acknowledgement(session, "sync_ack", request, "applied");
}

// A prepare leaves nothing behind on this node, so there is nothing to undo: the abort is only
// echoed as "observed". It does not touch the store, and a commit that has already been applied
// stays applied.
void SyncHandler::handle_sync_commit_abort(const std::shared_ptr<Request>& session,
                                           const nlohmann::json& request) {
  session->reply({{"action", "sync_commit_abort"},
                                 {"protocol", "v3"},
                                 {"status", "ok"},
                                 {"node_id", node_id_},
                                 {"commit_id", request_string(request, "commit_id")},
                                 {"abort_status", "observed"}});
}

// Echoes the acknowledgement and records nothing. "status" says that this request was answered,
// while "ack_status" is the peer's own word: a "sync_ack" with commit id "c1" and no status comes
// back with "ack_status" "applied", and one with status "failed" comes back with "failed", still
// under "status" "ok".
void SyncHandler::send_acknowledgement(const std::shared_ptr<Request>& session,
                                       const char* action, const nlohmann::json& request,
                                       const char* default_status) {
  session->reply({{"action", action},
                                 {"protocol", "v3"},
                                 {"status", "ok"},
                                 {"node_id", node_id_},
                                 {"commit_id", request_string(request, "commit_id")},
                                 {"ack_status", request_string(request, "status", default_status)}});
}

}  // namespace qel::business
