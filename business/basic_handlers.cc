/*
 * Answers four small requests: three are replied to at once from the clock, the request or the
 * configuration, while a signup runs through asynchronous steps. The signup is checked and gated
 * on the connection's strand, then validated by the relay, then written by the store, and its
 * reply is sent last. A shared PendingSignup travels through those continuations and carries what
 * each later step needs, including the count that marks the mutation as in flight. A turn taken
 * before the relay call fixes the signup's place among the connection's changes to the same block.
 */
#include "business/basic_handlers.h"

#include <chrono>
#include <utility>

#include "business/block_replies.h"
#include "business/message_router.h"
#include "business/mutation_gate_refusal.h"
#include "protocol/error_response.h"
#include "business/relay_error_reply.h"
#include "business/request_body_hold.h"
#include "business/request_field_checks.h"
#include "business/reply_text.h"
#include "business/storage_enforcement_gate.h"
#include "protocol/block_id.h"
#include "protocol/json_fields.h"
#include "relay/relay_client.h"
#include "storage/block_store.h"
#include "system/runtime_control.h"
#include "telemetry/client_text.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::business {

namespace {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::json_value_string;
using Session = std::shared_ptr<Request>;

// Goes into success and error replies alike as the action, and also labels the signup for the
// blocklist gate, the body hold and the block's turn.
constexpr const char* kSignup = "signup";

// Wall-clock time, which can jump when the system clock is adjusted, so it suits timestamps in
// replies but not the measuring of intervals.
std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A signup from its checks to its reply: the connection to answer, the
// block, its bytes and the in-flight count of the mutation (null without
// runtime control).
struct BasicHandlers::PendingSignup {
  std::shared_ptr<Request> session;
  std::string block_id;
  // A copy of the request's "output", since the request need not live until the relay answers. It
  // is moved into the store, so it must not be read after the write has begun.
  storage::Bytes bytes;
  // Held only for its lifetime: the count is given back when the last reference to this
  // PendingSignup goes, on whichever path that happens.
  std::shared_ptr<void> in_flight;
  // The signup's place among the connection's changes to the block.
  std::shared_ptr<BlockChangeOrder::Turn> turn;
};

BasicHandlers::BasicHandlers(boost::asio::io_context& io_ctx, const RelayConfig& relay,
                             const StorageConfig& storage, const SystemConfig& system,
                             const WalletConfig& wallet,
                             relay::RelayClient& relay_client, storage::BlockStore& store,
                             system::RuntimeControl* runtime_control,
                             std::shared_ptr<system::StorageEnforcementState> enforcement)
    : io_ctx_(io_ctx),
      relay_(relay),
      storage_(storage),
      system_(system),
      wallet_(wallet),
      relay_client_(relay_client),
      store_(store),
      runtime_control_(runtime_control),
      enforcement_(std::move(enforcement)) {}

void BasicHandlers::register_all(MessageRouter& router, const SessionStateLookup& lookup) {
  // Signup alone needs the connection's state. It is passed on as a plain reference, so
  // handle_signup may use it only during the call and must not capture it in a continuation.
  router.register_handler(
      protocol::MessageType::Signup,
      with_session_state(lookup, [this](Session session, const json& request,
                                        const std::shared_ptr<SessionState>& state) {
        handle_signup(std::move(session), request, *state);
      }));
  router.register_handler(protocol::MessageType::Heartbeat,
                          [this](Session session, const json& request) {
                            handle_heartbeat(std::move(session), request);
                          });
  router.register_handler(protocol::MessageType::Ping,
                          [this](Session session, const json&) { handle_ping(std::move(session)); });
  router.register_handler(protocol::MessageType::GetWalletId, [this](Session session, const json&) {
    handle_get_wallet_id(std::move(session));
  });
}

// The refusals come before the turn is taken, so an early return has no turn to end; dropping the
// local PendingSignup also drops the in-flight count.
void BasicHandlers::handle_signup(Session session, const json& request, SessionState& state) {
  const std::string block_id = json_value_string(request, "block_id", "");
  const std::string nonce_id = json_value_string(request, "nonce_id", "");
  const std::string key_phrase = json_value_string(request, "key_phrase", "");
  const std::string additional_phrase = json_value_string(request, "additional_phrase", "");
  // Taken by reference to avoid copying a possibly large body before the checks have passed; it
  // points into `request`.
  const std::string& output = json_string_ref(request, "output");
  const std::string secret = json_value_string(request, "block_protected_secret", "");
  // The default "" makes a missing member and an empty one fail alike. required_string_fault then
  // goes back to the request to word the reason.
  if (block_id.empty() || nonce_id.empty() || key_phrase.empty() || additional_phrase.empty() ||
      output.empty() || secret.empty()) {
    return send_error_reply(
        session, ErrorCode::INVALID_INPUT, kSignup, block_id,
        reason_details(required_string_fault(request, {"block_id", "nonce_id", "key_phrase",
                                                       "additional_phrase", "output",
                                                       "block_protected_secret"})));
  }
  // The form is tested before the id is used to take a turn or to address the store.
  if (!protocol::is_valid_block_id(block_id)) {
    return send_error_reply(session, ErrorCode::BLOCK_ID_INVALID, kSignup, block_id,
                            reason_details(kReasonBlockIdForm));
  }

  // The block is written like any other write: behind the mutation gate and
  // the blocklist, and only after the relay has validated it.
  auto signup = std::make_shared<PendingSignup>();
  // A null in_flight means refusal only inside this branch; without runtime control it simply
  // stays null and the signup goes on.
  if (runtime_control_) {
    signup->in_flight = runtime_control_->try_start_request(protocol::MessageType::Write);
    if (!signup->in_flight) {
      // As any change refused so: what came before is answered, then the
      // connection closes.
      return refuse_by_gate(*session, protocol::make_error_response(
                                          ErrorCode::SERVICE_UNAVAILABLE, kSignup, block_id, "",
                                          "", gate_refusal_details(*runtime_control_), "v3"));
    }
  }
  // False means the request has been answered through the session passed in, so a second reply
  // here would break the rule of one reply per request.
  if (!check_storage_enforcement(system_, enforcement_, session, kSignup, block_id,
                                 system::EnforcementOperation::write, "", "")) {
    return;
  }
  // Refusals the store would give are answered now, while the client still
  // waits for a reply.
  if (output.size() > storage_.max_block_bytes) {
    return send_error_reply(session, ErrorCode::BLOCK_TOO_LARGE, kSignup, block_id,
                            {{"reason", "output is larger than the largest block"},
                             {"max_block_bytes", storage_.max_block_bytes}});
  }
  // This reserves nothing. The queue can still fill while the relay is validating, and the write's
  // own result then decides the reply.
  if (store_.is_saturated()) {
    return send_error_reply(session, ErrorCode::SERVICE_UNAVAILABLE, kSignup, block_id,
                            reason_details("store queue full"));
  }
  // The body's copy waits for the relay; `session` holds its room until the
  // reply.
  if (!hold_request_body(session, state.budget, output.size(), kSignup, block_id)) return;

  // Taken on the strand before the relay call, so the order is that of arrival and not of relay
  // answers. If signups A and B for one block arrive in that order and B is validated first, B
  // still waits for A. From here on the turn must be ended or run, which on_signup_validated does.
  signup->turn = state.change_order.take(block_id);
  signup->session = session;
  signup->block_id = block_id;
  signup->bytes.assign(output.begin(), output.end());
  // The protected secret travels as "secret_key"; the output and the two phrases are not sent.
  json body = {{"block_id", block_id}, {"nonce_id", nonce_id}, {"secret_key", secret}};
  // The continuation shares ownership of the signup, which keeps the session, bytes and count
  // alive until the relay answers.
  relay_client_.validate_block(std::move(body), [this, signup](relay::RelayResult result) {
    on_signup_validated(signup, result);
  });
}

void BasicHandlers::on_signup_validated(const std::shared_ptr<PendingSignup>& signup,
                                        const relay::RelayResult& result) {
  if (!result.ok) {
    // Without this, later changes to the same block would keep waiting for a signup that will
    // never write.
    signup->turn->end();
    telemetry::write_capped_stderr_line(
        "signup relay verify failed",
        "signup relay verify failed for " + telemetry::bounded_text(signup->block_id) + ": " +
            telemetry::bounded_text(result.error_message));
    // The mapped code is used for both the refusal and the reply body, so the two cannot disagree.
    const ErrorCode code = relay_validate_error_code(result.error_code);
    signup->session->refuse(code, make_relay_error_reply(code, kSignup, signup->block_id, result));
    return;
  }
  // Moved out because the callbacks below hold `signup`: if it still held the turn, a turn storing
  // those callbacks would own itself, and neither the session nor the in-flight count would be
  // released.
  std::shared_ptr<BlockChangeOrder::Turn> turn = std::move(signup->turn);
  turn->run(
      kSignup,
      [this, signup](BlockChangeOrder::Turn& turn) {
        // The bytes are moved, so this callback can serve one run only; the block id is passed
        // without a move because the reply still names it. Wrapping the completion in turn.ending
        // ties the turn's end to the store's result, not to the return of this callback.
        store_.write_with_defaults(signup->block_id, std::move(signup->bytes),
                                   turn.ending([signup](storage::WriteResult written) {
                                     on_signup_written(*signup, written);
                                   }));
      },
      [signup] {
        // The turn's other outcome: the client is answered without the store being touched.
        send_error_reply(signup->session, ErrorCode::INTERNAL_ERROR, kSignup, signup->block_id);
      });
}

void BasicHandlers::on_signup_written(PendingSignup& signup,
                                      const storage::WriteResult& written) {
  // The reply goes out only now, so "ok" always means the block is stored.
  if (!written.ok) {
    return send_error_reply(signup.session, written.code, kSignup, signup.block_id,
                            write_failure_details(written));
  }
  // "block_file" repeats the block id, and "bytes" is the size the store reports, not the size of
  // the request's output.
  signup.session->reply({{"action", kSignup},
                                        {"status", "ok"},
                                        {"block_id", signup.block_id},
                                        {"block_file", signup.block_id},
                                        {"bytes", written.bytes},
                                        {"note", "Verification queued"}});
}

void BasicHandlers::handle_ping(Session session) {
  session->reply({{"action", "pong"}, {"ts", unix_now_ms()}});
}

void BasicHandlers::handle_heartbeat(Session session, const json& request) {
  std::string message_id = json_value_string(request, "message_id", "");
  // A session id shorter than 16 characters is used whole, since substr stops at the end of the
  // string.
  if (message_id.empty()) message_id = session->id().substr(0, 16);
  // Whole seconds here, unlike the milliseconds in a pong: 1700000000123 becomes 1700000000.
  session->reply({{"action", "heartbeat_ack"},
                                 {"status", "ok"},
                                 {"message_id", utf8_safe(message_id)},
                                 {"timestamp", unix_now_ms() / 1000}});
}

void BasicHandlers::handle_get_wallet_id(Session session) {
  json reply = {{"action", "get_wallet_id"},
                {"status", "ok"},
                {"wallet_id", utf8_safe(wallet_.wallet_id)}};
  // An unset URL leaves the member out, so clients must test for its presence instead of expecting
  // an empty string.
  if (!relay_.url.empty()) reply["relay_url"] = utf8_safe(relay_.url);
  session->reply(reply);
}

}  // namespace qel::business
