#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "business/session_budget.h"
#include "business/session_state_handler.h"
#include "relay/relay_config.h"
#include "relay/relay_result.h"
#include "storage/storage_config.h"
#include "storage/storage_records.h"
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
namespace qel::system {
class RuntimeControl;
}

namespace qel::business {

class MessageRouter;

// "signup", "heartbeat", "ping" and "get_wallet_id": the four actions that
// need no protocol marker and pass no mutation gate.
//
// Made once at start-up and alive for the whole process (continuations refer
// to it by plain pointer); the referenced objects must outlive it. Handlers
// run on the connection's strand; the signup's relay and store continuations
// on I/O threads (they keep the session alive until the reply). Each request
// gets exactly one reply.
class BasicHandlers {
 public:
  // The signup's block write passes the same gates as a "write": the
  // mutation gate of runtime_control and the blocklist of enforcement. Either
  // may be null/empty (that gate then lets everything through); a non-null
  // runtime_control must outlive every signup in flight.
  // Reads relay (url), storage (max_block_bytes), system (the blocklist
  // gate's mode) and wallet (the node's wallet id); all outlive it.
  BasicHandlers(boost::asio::io_context& io_ctx, const RelayConfig& relay,
                const StorageConfig& storage, const SystemConfig& system,
                const WalletConfig& wallet,
                relay::RelayClient& relay_client, storage::BlockStore& store,
                system::RuntimeControl* runtime_control = nullptr,
                std::shared_ptr<system::StorageEnforcementState> enforcement = {});
  BasicHandlers(const BasicHandlers&) = delete;
  BasicHandlers& operator=(const BasicHandlers&) = delete;

  // Registers signup (0), heartbeat (35), ping (36) and get_wallet_id (37);
  // a signup finds its connection's budget through `lookup`.
  void register_all(MessageRouter& router, const SessionStateLookup& lookup);

  // Checks the six members and both gates, has the relay validate the block
  // and only once it agreed writes "output" as the block's body; the one
  // reply comes last: "Verification queued" once the block is stored, the
  // store's error reply when the write fails, the relay error reply (as for
  // a refused "write", also one line on standard error) when the relay
  // refuses. The mutation stays counted as in flight, and the body's bytes
  // on state.budget (past it: SERVICE_UNAVAILABLE at once), until the reply.
  // The block is stored in its turn among the connection's changes to it
  // (state.change_order).
  void handle_signup(std::shared_ptr<Request> session,
                     const nlohmann::json& request, SessionState& state);
  // {"action":"pong","ts": unix milliseconds}.
  void handle_ping(std::shared_ptr<Request> session);
  // Echoes "message_id" (else the first 16 characters of the session id).
  void handle_heartbeat(std::shared_ptr<Request> session,
                        const nlohmann::json& request);
  // The node's wallet id and, when set, its relay URL.
  void handle_get_wallet_id(std::shared_ptr<Request> session);

 private:
  struct PendingSignup;
  void on_signup_validated(const std::shared_ptr<PendingSignup>& signup,
                           const relay::RelayResult& result);
  static void on_signup_written(PendingSignup& signup, const storage::WriteResult& written);

  // Set at construction.
  boost::asio::io_context& io_ctx_;
  const RelayConfig& relay_;
  const StorageConfig& storage_;
  const SystemConfig& system_;
  const WalletConfig& wallet_;
  relay::RelayClient& relay_client_;
  storage::BlockStore& store_;
  system::RuntimeControl* const runtime_control_;
  const std::shared_ptr<system::StorageEnforcementState> enforcement_;
};

}  // namespace qel::business
