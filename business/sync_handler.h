#pragma once

#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include <nlohmann/json.hpp>

#include "business/session_state_handler.h"
#include "business/storage_enforcement_gate.h"
#include "business/sync_block_reads.h"
#include "business/sync_commit_apply.h"
#include "business/sync_comparisons.h"
#include "business/sync_journal.h"
#include "storage/storage_config.h"
#include "storage/storage_sync_config.h"
#include "business/request.h"

namespace qel::storage {
class BlockStore;
}
namespace qel::system {
class RuntimeControl;
}

namespace qel::business {

class MessageRouter;

// The one handler object of the sync actions that peer storage nodes send:
// it registers them all, answers the announcements and the commit handshake
// itself, and hands block reads, commit applies, comparisons and journal
// reads to its parts.
//
// Only a connection whose SessionState says it is a trusted peer (decided
// when it opened, see PeerTrustRule) gets past the announcements
// (sync_hello, sync_peer_hello, sync_peer_ping, sync_lease_observe); any
// other sync action of another connection is answered PEER_NOT_TRUSTED with
// {"reason": why} and the connection stays open.
//
// Made once at start-up, whatever storage_sync.enabled says, and alive for
// the whole process (router entries and store completions refer to it by
// plain pointer); the configuration sections, the block store, runtime
// control must outlive it. Methods run on the connection's strand; it holds no mutable state and
// takes no lock.
class SyncHandler {
 public:
  // `node_id` is what replies announce (see node_identity()). Deep scrubs
  // pass `runtime_control`'s mutation gate (null: never refused); outbox
  // walks run as the store's background jobs. Commits and chunk reads pass
  // `enforcement`'s blocklist gate as client requests do.
  SyncHandler(const StorageSyncConfig& sync, const StorageConfig& storage, std::string node_id,
              storage::BlockStore& store, system::RuntimeControl* runtime_control,
              BlocklistGate enforcement = {});
  SyncHandler(const SyncHandler&) = delete;
  SyncHandler& operator=(const SyncHandler&) = delete;

  // Registers every sync action, 12 to 34. `lookup` finds a connection's
  // state; a request of a connection without one is dropped unanswered.
  // Call before any I/O thread runs.
  void register_all(MessageRouter& router, SessionStateLookup lookup);

  const std::string& node_id() const { return node_id_; }

  // Announcements: identity and configuration only; no key is required.
  void handle_sync_hello(const std::shared_ptr<Request>& session);
  void handle_sync_peer_hello(const std::shared_ptr<Request>& session);
  void handle_sync_peer_ping(const std::shared_ptr<Request>& session,
                             const nlohmann::json& request);
  void handle_sync_lease_observe(const std::shared_ptr<Request>& session,
                                 const nlohmann::json& request);

  // Commit handshake: answered at once, with nothing stored or looked up.
  // A prepare needs a commit object with a valid block id and a commit id of
  // 64 lowercase hex characters (INVALID_INPUT otherwise).
  void handle_sync_prepare_commit(const std::shared_ptr<Request>& session,
                                  const nlohmann::json& request);
  void handle_sync_prepare_ack(const std::shared_ptr<Request>& session,
                               const nlohmann::json& request);
  void handle_sync_apply_ack(const std::shared_ptr<Request>& session,
                             const nlohmann::json& request);
  void handle_sync_ack(const std::shared_ptr<Request>& session,
                       const nlohmann::json& request);
  void handle_sync_commit_abort(const std::shared_ptr<Request>& session,
                                const nlohmann::json& request);

  // True when `state` is a trusted peer's; otherwise sends PEER_NOT_TRUSTED
  // for `action`, with the ids `request` named, and returns false.
  static bool admit_peer(const std::shared_ptr<Request>& session,
                         std::string_view action, const SessionState& state,
                         const nlohmann::json& request);

 private:
  using PeerAction = std::function<void(std::shared_ptr<Request> session,
                                        const nlohmann::json& request)>;

  void send_acknowledgement(const std::shared_ptr<Request>& session,
                            const char* action, const nlohmann::json& request,
                            const char* default_status);
  // A router entry that runs `action` only for a trusted peer.
  static MessageHandler for_peers(SessionStateLookup lookup, std::string_view name,
                                  SessionStateHandler action);

  // Set at construction.
  const StorageSyncConfig& sync_;
  const std::string node_id_;
  SyncCommitApply commit_apply_;
  SyncBlockReads block_reads_;
  SyncComparisons comparisons_;
  SyncJournal journal_;
};

}  // namespace qel::business
