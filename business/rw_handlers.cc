#include "business/rw_handlers.h"

#include <algorithm>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include "business/billing_fields.h"
#include "business/block_replies.h"
#include "business/commit_quorum_wait.h"
#include "business/message_router.h"
#include "business/node_identity.h"
#include "business/pool_job.h"
#include "business/relay_error_reply.h"
#include "business/reply_text.h"
#include "business/request_body_hold.h"
#include "business/request_field_checks.h"
#include "business/session_state_handler.h"
#include "business/storage_enforcement_gate.h"
#include "business/streamed_read_reply.h"
#include "protocol/base64.h"
#include "protocol/block_id.h"
#include "protocol/json_fields.h"
#include "relay/relay_client.h"
#include "storage/block_store.h"
#include "telemetry/metrics_collector.h"

namespace qel::business {

namespace {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::json_value_string;
using Session = std::shared_ptr<Request>;

constexpr const char* kRead = "read";
// Names this file's jobs in a failure's line on standard error.
constexpr const char* kComponent = "rw_handlers";
constexpr const char* kWrite = "write";

// The body sent to "/block/validate" for a signed read or a write. Billing
// is merged last and may only add members.
json signed_relay_body(const std::string& protocol, const std::string& block_id,
                       const std::string& nonce_id, const std::string& signature,
                       const std::string& auth_kind, const std::string& crypto_profile,
                       const json& billing, const std::string& op) {
  json body = {{"protocol", protocol},
               {"block_id", block_id},
               {"nonce_id", nonce_id},
               {"signature", signature}};
  put_auth_kind(body, auth_kind);
  body["crypto_profile"] = crypto_profile.empty() ? std::string(kCryptoProfile) : crypto_profile;
  put_billing(body, billing, op);
  return body;
}

json billing_of(const json& request) {
  auto billing = request.find("billing");
  if (billing != request.end() && billing->is_object()) return *billing;
  return nullptr;
}

// The store's own refusal of a body over max_block_bytes, with its details.
void send_block_too_large(const Session& session, const std::string& block_id) {
  storage::WriteResult too_large;
  too_large.code = ErrorCode::BLOCK_TOO_LARGE;
  send_error_reply(session, too_large.code, kWrite, block_id, write_failure_details(too_large));
}

// A read's slot on its connection's account, given back when the last
// holder (the reply being built, or its stream) lets go.
std::shared_ptr<void> hold_slot(const Session& session) {
  struct Slot {
    explicit Slot(std::shared_ptr<transport::OutboundAccount> taken) : account(std::move(taken)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { account->release_slot(); }
    const std::shared_ptr<transport::OutboundAccount> account;
  };
  return std::make_shared<Slot>(session->outbound());
}

}  // namespace

// A write between its checks and the store call: its decoded body waiting
// for the relay's answer; the bytes and options are moved into the store
// call once, however often the relay client copies its callback.
struct RwHandlers::PendingWrite {
  storage::Bytes bytes;
  storage::CommitOptions options;
  // The write's place among the connection's changes to the block.
  std::shared_ptr<BlockChangeOrder::Turn> turn;
};

RwHandlers::RwHandlers(boost::asio::io_context& io_ctx, const StorageConfig& storage,
                       const StorageSyncConfig& storage_sync, const SystemConfig& system,
                       const HeartbeatConfig& heartbeat, const WalletConfig& wallet,
                       relay::RelayClient& relay_client, storage::BlockStore& store,
                       telemetry::MetricsCollector* metrics,
                       std::shared_ptr<system::StorageEnforcementState> enforcement,
                       boost::asio::any_io_executor workers)
    : io_ctx_(io_ctx),
      storage_(storage),
      storage_sync_(storage_sync),
      system_(system),
      heartbeat_(heartbeat),
      wallet_(wallet),
      relay_client_(relay_client),
      store_(store),
      metrics_(metrics),
      enforcement_(std::move(enforcement)),
      workers_(std::move(workers)) {}

void RwHandlers::register_all(MessageRouter& router, const SessionStateLookup& lookup) {
  router.register_handler(protocol::MessageType::Read,
                          [this](Session session, const json& request) {
                            handle_read(std::move(session), request);
                          });
  router.register_handler(
      protocol::MessageType::Write,
      with_session_state(lookup, [this](Session session, json& request,
                                        const std::shared_ptr<SessionState>& state) {
        handle_write(std::move(session), request, *state);
      }));
}

void RwHandlers::handle_read(Session session, const json& request) {
  const std::string block_id = json_value_string(request, "block_id", "");
  const std::string nonce_id = json_value_string(request, "nonce_id", "");
  const std::string signature = json_value_string(request, "signature", "");
  if (block_id.empty() || nonce_id.empty()) {
    return send_error_reply(
        session, ErrorCode::INVALID_INPUT, kRead, block_id,
        reason_details(required_string_fault(request, {"block_id", "nonce_id"})));
  }
  if (!protocol::is_valid_block_id(block_id)) {
    return send_error_reply(session, ErrorCode::BLOCK_ID_INVALID, kRead, block_id,
                            reason_details(kReasonBlockIdForm));
  }
  if (!check_storage_enforcement(system_, enforcement_, session, kRead, block_id,
                                 system::EnforcementOperation::read, "", "")) {
    return;
  }
  const std::string auth_kind = get_auth_kind(request);
  if (const auto fault = signed_fields_fault(signature, auth_kind, crypto_profile_ok(request),
                                             SignatureRule::optional)) {
    return send_error_reply(session, fault->code, kRead, block_id, reason_details(fault->reason));
  }
  validate_and_read(std::move(session), block_id, nonce_id, signature, billing_of(request),
                    auth_kind, json_value_string(request, "protocol", "v3"),
                    get_crypto_profile(request));
}

void RwHandlers::validate_and_read(Session session, const std::string& block_id,
                                   const std::string& nonce_id, const std::string& signature,
                                   const json& billing, const std::string& auth_kind,
                                   const std::string& protocol,
                                   const std::string& crypto_profile) {
  if (is_signed_auth_kind(auth_kind)) {
    json body = signed_relay_body(protocol, block_id, nonce_id, signature, auth_kind,
                                  crypto_profile, billing, "read");
    json refusal = check_billing_wallet_ids(body, "read");
    if (!refusal.is_null()) {
      return send_error_reply(session, ErrorCode::INVALID_INPUT, kRead, block_id, refusal);
    }
    relay_client_.validate_block(
        std::move(body), [this, session, block_id, protocol](relay::RelayResult result) {
          if (!result.ok) {
            return send_relay_error(session, relay_validate_error_code(result.error_code), kRead,
                                    block_id, result);
          }
          do_read(session, block_id, protocol);
        });
    return;
  }
  json body = {{"nonce_id", nonce_id}, {"scope", "read"}, {"block_ids", json::array({block_id})}};
  relay_client_.verify_nonce(
      std::move(body), [this, session, block_id, protocol](relay::RelayResult result) {
        if (!result.ok) {
          return send_relay_error(session, relay_nonce_error_code(result.error_code), kRead,
                                  block_id, result);
        }
        do_read(session, block_id, protocol);
      });
}

void RwHandlers::do_read(Session session, const std::string& block_id,
                         const std::string& protocol) {
  // A closing connection drops every reply: the body need not be read.
  if (!session->accepting()) return;
  // Room for what the reply holds in memory is taken before the body is
  // read, with one of the connection's slots: a body up to kStreamAbove and
  // its reply, or a streamed reply's pieces. A client that does not read
  // its replies holds at most its slots' bodies open and their pieces; its
  // further reads wait. Once the reply is built the surplus goes back.
  const std::uint64_t reserved = read_room_bytes(storage_.max_block_bytes);
  // A read that waited starts on whichever thread gave room back, maybe
  // under its locks: posted, the store call runs on its own. Its result is
  // taken at once on the pool thread that read the block (see on_read): a
  // system executor runs it where the job ran, never queued behind the
  // file pool's jobs.
  auto start = [this, session, block_id, protocol, reserved] {
    boost::asio::post(io_ctx_, [this, session, block_id, protocol, reserved] {
      store_.read(block_id, kStreamAbove, boost::asio::system_executor(),
                  [this, session, block_id, protocol, reserved](storage::ReadResult result) {
                    on_read(session, block_id, protocol, reserved, std::move(result));
                  });
    });
  };
  if (!session->outbound()->reserve(reserved, std::move(start), /*slot=*/true)) {
    session->close_for_overflow();
  }
}

std::uint64_t RwHandlers::read_room_bytes(std::uint64_t max_block_bytes) {
  const std::uint64_t whole = std::min<std::uint64_t>(max_block_bytes, kStreamAbove);
  return std::max(whole + largest_read_reply_bytes(whole), streamed_read_reply_bytes());
}

void RwHandlers::on_read(const Session& session, const std::string& block_id,
                         const std::string& protocol, std::uint64_t reserved,
                         storage::ReadResult result) {
  std::shared_ptr<void> slot = hold_slot(session);
  if (!result.ok || !session->accepting()) {
    session->outbound()->release(reserved);
    if (result.ok) return;
    json details = read_failure_details(result.manifest);
    if (!result.reason.empty()) details["reason"] = result.reason;
    return send_error_reply(session, result.code, kRead, block_id, details);
  }
  if (result.body) {
    // Only its pieces stay in memory, each read and encoded on the
    // connection's strand as the one before goes out: a piece takes tens of
    // microseconds, and on the work pool it would wait behind large jobs.
    const std::uint64_t kept = streamed_read_reply_bytes();
    session->outbound()->release(reserved - std::min(reserved, kept));
    return session->reply_stream(
        streamed_read_reply(protocol, block_id, result, std::move(slot), {}),
        std::min(reserved, kept));
  }
  // A small reply is built on the connection's strand. A large one (a body
  // read whole after all) on the work pool: right here when the work pool
  // read the block (a block known to be large), else queued there, so a
  // file-pool thread is free for the next disk job at once.
  const bool large = result.data.size() > kStrandReplyMax;
  auto reply = [session, block_id, protocol, reserved, slot = std::move(slot),
                result = std::move(result)] {
    bool handed_over = false;
    run_guarded(
        kComponent,
        [&] {
          std::string text = read_reply_text(protocol, block_id, result);
          handed_over = true;
          session->reply_text(std::move(text), reserved);
        },
        [&] {
          if (!handed_over) session->outbound()->release(reserved);
          send_error_reply(session, ErrorCode::INTERNAL_ERROR, kRead, block_id);
        });
  };
  if (large) {
    boost::asio::dispatch(workers_, std::move(reply));
  } else {
    boost::asio::post(session->executor(), std::move(reply));
  }
}

void RwHandlers::handle_write(Session session, json& request, SessionState& state) {
  const std::string block_id = json_value_string(request, "block_id", "");
  const std::string nonce_id = json_value_string(request, "nonce_id", "");
  const std::string& data_b64 = json_string_ref(request, "data_b64");
  if (block_id.empty() || nonce_id.empty() || data_b64.empty()) {
    return send_error_reply(
        session, ErrorCode::INVALID_INPUT, kWrite, block_id,
        reason_details(required_string_fault(request, {"block_id", "nonce_id", "data_b64"})));
  }
  if (!protocol::is_valid_block_id(block_id)) {
    return send_error_reply(session, ErrorCode::BLOCK_ID_INVALID, kWrite, block_id,
                            reason_details(kReasonBlockIdForm));
  }
  if (!check_storage_enforcement(system_, enforcement_, session, kWrite, block_id,
                                 system::EnforcementOperation::write, "", "")) {
    return;
  }
  if (protocol::base64_decodes_empty(data_b64)) {
    return send_error_reply(session, ErrorCode::INVALID_PAYLOAD, kWrite, block_id,
                            empty_body_details("data_b64", data_b64));
  }
  const std::string auth_kind = get_auth_kind(request);
  const std::string signature = json_value_string(request, "signature", "");
  if (const auto fault = signed_fields_fault(signature, auth_kind, crypto_profile_ok(request),
                                             SignatureRule::required)) {
    return send_error_reply(session, fault->code, kWrite, block_id, reason_details(fault->reason));
  }
  const std::string version = json_value_string(request, "protocol", "v3");
  json body = signed_relay_body(version, block_id, nonce_id, signature, auth_kind,
                                get_crypto_profile(request), billing_of(request), "write");
  json refusal = check_billing_wallet_ids(body, "write");
  if (!refusal.is_null()) {
    return send_error_reply(session, ErrorCode::INVALID_INPUT, kWrite, block_id, refusal);
  }
  // The body's size is read from its base64 without decoding it: a body
  // that can never be stored is refused as such before any budget is asked
  // ("try again later" would have the client retry it for ever). The bound
  // needs no pass over the text; the exact size only when the bound is over.
  if (decoded_size_bound(data_b64) > storage_.max_block_bytes &&
      protocol::base64_decoded_size(data_b64) > storage_.max_block_bytes) {
    return send_block_too_large(session, block_id);
  }
  // The body counts from before it is decoded until the reply has gone;
  // from here on `session` holds its room.
  const std::shared_ptr<BudgetClaim> claim =
      hold_base64_body(session, state.budget, data_b64, kWrite, block_id);
  if (!claim) return;
  // The body is decoded before the relay is asked, so a body that is not
  // base64 is refused without a relay call; nothing is stored before the
  // relay has approved.
  auto pending = std::make_shared<PendingWrite>();
  pending->options = write_options(request);
  // Taken here, in the order the requests came: a later write to the block
  // is stored after this one, whichever is decoded or approved first.
  pending->turn = state.change_order.take(block_id);
  // The request is the router's only during this call: a body decoded on
  // a worker takes its text along, which counts on the budget until the
  // decode is done; without room for it the body is decoded here.
  if (data_b64.size() <= kStrandDecodeMax || !claim->add_buffered(data_b64.size())) {
    return on_body_decoded(std::move(session), block_id, version, std::move(body), *claim,
                           pending, protocol::base64_decode(data_b64), data_b64);
  }
  // Moved, not copied: a copy would touch as much fresh memory here.
  std::string text = std::move(request["data_b64"].get_ref<std::string&>());
  boost::asio::post(workers_, request_job(kComponent, session, kWrite, block_id,
                                           [this, session, block_id, version,
                                            body = std::move(body), claim, pending,
                                            text = std::move(text)]() mutable {
    protocol::Base64Decoded decoded = protocol::base64_decode(text);
    if (decoded.ok()) std::string().swap(text);  // only a refusal reads it
    on_body_decoded(std::move(session), block_id, version, std::move(body), *claim, pending,
                    std::move(decoded), text);
  }));
}

void RwHandlers::on_body_decoded(Session session, const std::string& block_id,
                                 const std::string& protocol, json body, BudgetClaim& claim,
                                 const std::shared_ptr<PendingWrite>& pending,
                                 protocol::Base64Decoded decoded, std::string_view text) {
  if (!decoded.ok()) {
    pending->turn->end();
    return send_error_reply(session, ErrorCode::INVALID_PAYLOAD, kWrite, block_id,
                            base64_refusal_details("data_b64", text, decoded));
  }
  pending->bytes = std::move(decoded.bytes);
  claim.release_buffered(claim.buffered_bytes() - pending->bytes.size());
  do_write_validation(std::move(session), block_id, protocol, std::move(body), pending);
}

storage::CommitOptions RwHandlers::write_options(const json& request) const {
  storage::CommitOptions options;
  options.op = "write_full";
  options.consistency_mode = storage::kLinearMode;
  if (auto expected = protocol::json_value_uint(request, "expected_size")) {
    options.has_expected_size = true;
    options.expected_size = *expected;
  }
  options.base_head_hash = json_value_string(request, "base_head_hash", "");
  options.origin_node_id = node_identity(heartbeat_.node_id, wallet_.wallet_id);
  options.client_microtimestamp = 0;
  options.lease_epoch = protocol::json_value_uint(request, "lease_epoch").value_or(0);
  options.fencing_token = json_value_string(request, "fencing_token", "");
  options.billing_nonce_id = billing_nonce_id(billing_of(request));
  options.replication_policy = json_value_string(request, "replication_policy", "strict");
  options.meta_chain_link = false;
  options.size_limit = 0;
  return options;
}

void RwHandlers::do_write_validation(Session session, const std::string& block_id,
                                     const std::string& protocol, json body,
                                     std::shared_ptr<PendingWrite> pending) {
  relay_client_.validate_block(
      std::move(body), [this, session, block_id, protocol, pending](relay::RelayResult result) {
        on_write_validated(session, block_id, protocol, std::move(result), pending);
      });
}

void RwHandlers::on_write_validated(Session session, const std::string& block_id,
                                    const std::string& protocol,
                                    const relay::RelayResult& result,
                                    const std::shared_ptr<PendingWrite>& pending) {
  std::shared_ptr<BlockChangeOrder::Turn> turn = std::move(pending->turn);
  if (!result.ok) {
    turn->end();
    return send_relay_error(session, relay_validate_error_code(result.error_code), kWrite,
                            block_id, result);
  }
  // The bytes and options move into the store call once its turn comes.
  turn->run(
      kComponent,
      [this, session, block_id, protocol, pending](BlockChangeOrder::Turn& turn) {
        // Answered from the connection's strand, as a read is.
        store_.write(block_id, std::move(pending->bytes), std::move(pending->options),
                     session->executor(),
                     turn.ending([this, session, block_id, protocol](storage::WriteResult written) {
                       on_write(session, block_id, protocol, written);
                     }));
      },
      [session, block_id] {
        send_error_reply(session, ErrorCode::INTERNAL_ERROR, kWrite, block_id);
      });
}

void RwHandlers::on_write(Session session, const std::string& block_id,
                          const std::string& protocol, const storage::WriteResult& result) {
  if (!result.ok) {
    return send_error_reply(session, result.code, kWrite, block_id,
                            write_failure_details(result));
  }
  if (metrics_) metrics_->bytes_written.fetch_add(result.bytes);
  send_after_quorum(io_ctx_, std::move(session), storage_sync_, storage_, kWrite, block_id,
                    result.commit,
                    make_write_reply(protocol, block_id, result));
}

void RwHandlers::send_relay_error(const Session& session, ErrorCode code,
                                  const std::string& action, const std::string& block_id,
                                  const relay::RelayResult& result) {
  session->refuse(code, make_relay_error_reply(code, action, block_id, result));
}

}  // namespace qel::business
