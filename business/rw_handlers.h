#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "business/session_budget.h"
#include "business/session_state_handler.h"
#include "protocol/base64.h"
#include "protocol/error_code.h"
#include "relay/relay_result.h"
#include "storage/storage_config.h"
#include "storage/storage_records.h"
#include "storage/storage_sync_config.h"
#include "system/heartbeat_config.h"
#include "system/storage_enforcement_state.h"
#include "system/system_config.h"
#include "system/wallet_config.h"
#include "business/request.h"

namespace qel::relay {
class RelayClient;
}
namespace qel::storage {
class BlockStore;
}
namespace qel::telemetry {
class MetricsCollector;
}

namespace qel::business {

class MessageRouter;

// The "read" and "write" actions of single blocks: request checks, the
// blocklist gate, relay validation, the store call and the one reply.
//
// Made once at start-up and alive for the whole process; its continuations
// refer to it by plain pointer. Every referenced object (I/O context,
// configuration sections, relay client, block store, metrics) must outlive it.
// Handlers run on the connection's strand; relay continuations on any I/O
// thread; a read's store continuation at once on the pool thread that read
// the block (the work pool's for a block known to be large, else the file
// pool's; inside the store call when its queue is full), never queued behind
// other disk jobs. A body over kStreamAbove is not read: its file is held
// open and its reply streamed, its pieces read and encoded on the
// connection's strand. A reply built whole over kStrandReplyMax (a body read whole
// after all) is built on `workers` (on that same thread when the work pool
// read it), so a large reply never holds the connection's thread nor a
// file-pool thread that a light request's disk job waits for. A large
// write body is decoded on `workers` too; a write's store continuation runs
// on the connection's strand. A job on a pool that throws is logged and
// answered INTERNAL_ERROR (business/pool_job.h). Each
// continuation holds the session, so a reply always has a connection object
// to go to; a closed connection drops it. Every request gets exactly one
// reply. No lock is taken here.
class RwHandlers {
 public:
  // metrics may be null (written bytes are then not counted); enforcement
  // may be empty (the gate then lets every block through). `workers` (the
  // work pool) runs work too long for a connection's thread; it must
  // outlive every store call, as the I/O context does.
  // Reads storage (data_dir), storage_sync (the commit quorum), system (the
  // blocklist gate's mode), heartbeat and wallet (the node's identity).
  RwHandlers(boost::asio::io_context& io_ctx, const StorageConfig& storage,
             const StorageSyncConfig& storage_sync, const SystemConfig& system,
             const HeartbeatConfig& heartbeat, const WalletConfig& wallet,
             relay::RelayClient& relay_client, storage::BlockStore& store,
             telemetry::MetricsCollector* metrics,
             std::shared_ptr<system::StorageEnforcementState> enforcement,
             boost::asio::any_io_executor workers);
  RwHandlers(const RwHandlers&) = delete;
  RwHandlers& operator=(const RwHandlers&) = delete;

  // Registers "read" (1) and "write" (5); a write finds its connection's
  // budget through `lookup`. Call before any I/O thread runs.
  void register_all(MessageRouter& router, const SessionStateLookup& lookup);

  // Checks the request, then starts the relay check; returns before the
  // reply exists.
  void handle_read(std::shared_ptr<Request> session, const nlohmann::json& request);
  // A write's body counts on state.budget (and the node's bounds behind it) from
  // before it is decoded until its reply has gone; past them the write is
  // refused at once with SERVICE_UNAVAILABLE. A body over max_block_bytes
  // (its size read from the base64, not decoded) is refused BLOCK_TOO_LARGE
  // after the request's own checks, before the budgets and the relay, so
  // only a body that could be stored is refused for want of room. The body
  // is decoded strictly before the relay call (a text that is not standard
  // base64 is refused INVALID_PAYLOAD with the offset, and no relay call is
  // made); the store is called only after the relay has approved. A body
  // of more than kStrandDecodeMax base64 characters is moved out of
  // `request` (held on the budget too, as the message's room no longer
  // covers it) and decoded on `workers`, so the requests behind it on the
  // connection's thread take their turn meanwhile; no copy of it is touched
  // there.
  static constexpr std::size_t kStrandDecodeMax = std::size_t{4} << 20;
  // The largest body whose read reply is built on the connection's strand.
  static constexpr std::size_t kStrandReplyMax = std::size_t{1} << 20;
  // A read of a body over this many bytes is answered from the block's file
  // held open at the read, a piece at a time as the client takes it (see
  // streamed_read_reply); a smaller body is read and its reply built whole.
  static constexpr std::size_t kStreamAbove = std::size_t{64} << 10;
  // The room a read takes on its connection's account before its block is
  // read (with one slot): the larger of a body up to kStreamAbove (or the
  // largest block, when smaller) with its reply, and a streamed reply.
  static std::uint64_t read_room_bytes(std::uint64_t max_block_bytes);
  // The store call waits for every earlier change the connection sent to
  // the same block (state.change_order), so changes apply in the order sent
  // whatever their sizes; replies may still come in any order.
  void handle_write(std::shared_ptr<Request> session,
                    nlohmann::json& request, SessionState& state);

  // Builds the relay body (a signed read: "/block/validate" with billing;
  // unsigned: "/wallet/nonce/verify" with scope "read"), calls the relay and
  // reads the block once it agrees.
  void validate_and_read(std::shared_ptr<Request> session,
                         const std::string& block_id, const std::string& nonce_id,
                         const std::string& signature, const nlohmann::json& billing,
                         const std::string& auth_kind, const std::string& protocol,
                         const std::string& crypto_profile);

  // The one error reply for a refused relay check: `code` with details
  // "relay_error" (the relay's text when printable ASCII) and "relay_code".
  // Uses no member state; any thread.
  static void send_relay_error(const std::shared_ptr<Request>& session,
                               protocol::ErrorCode code, const std::string& action,
                               const std::string& block_id, const relay::RelayResult& result);

 private:
  void do_read(std::shared_ptr<Request> session, const std::string& block_id,
               const std::string& protocol);
  // On the pool thread that read the block: a large body's reply is built
  // on `workers`, a small one's on the connection's strand (cheaper than
  // the hop).
  void on_read(const std::shared_ptr<Request>& session, const std::string& block_id,
               const std::string& protocol, std::uint64_t reserved, storage::ReadResult result);
  struct PendingWrite;
  // The body is decoded (on the strand, or on a worker for a large one): a
  // text that is not base64 is refused INVALID_PAYLOAD with the offset it
  // failed at; otherwise gives back the room held beyond the body's size
  // and asks the relay. `text` is the decoded text, for the refusal.
  void on_body_decoded(std::shared_ptr<Request> session, const std::string& block_id,
                       const std::string& protocol, nlohmann::json body, BudgetClaim& claim,
                       const std::shared_ptr<PendingWrite>& pending,
                       protocol::Base64Decoded decoded, std::string_view text);
  // Sends the built "/block/validate" body; the relay's answer goes on to
  // on_write_validated.
  void do_write_validation(std::shared_ptr<Request> session,
                           const std::string& block_id, const std::string& protocol,
                           nlohmann::json body, std::shared_ptr<PendingWrite> pending);
  // The relay's answer: its refusal as the error reply, or the store call.
  void on_write_validated(std::shared_ptr<Request> session,
                          const std::string& block_id, const std::string& protocol,
                          const relay::RelayResult& result,
                          const std::shared_ptr<PendingWrite>& pending);
  void on_write(std::shared_ptr<Request> session, const std::string& block_id,
                const std::string& protocol, const storage::WriteResult& result);
  storage::CommitOptions write_options(const nlohmann::json& request) const;

  // Set at construction.
  boost::asio::io_context& io_ctx_;
  const StorageConfig& storage_;
  const StorageSyncConfig& storage_sync_;
  const SystemConfig& system_;
  const HeartbeatConfig& heartbeat_;
  const WalletConfig& wallet_;
  relay::RelayClient& relay_client_;
  storage::BlockStore& store_;
  telemetry::MetricsCollector* const metrics_;
  const std::shared_ptr<system::StorageEnforcementState> enforcement_;
  const boost::asio::any_io_executor workers_;
};

}  // namespace qel::business
