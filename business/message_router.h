#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "business/open_requests.h"
#include "business/request.h"
#include "protocol/error_response.h"
#include "protocol/message_type.h"

namespace qel::transport {
class WsSession;
}
namespace qel::telemetry {
class MetricsCollector;
class RequestLogger;
}  // namespace qel::telemetry
namespace qel::system {
class RuntimeControl;
}

namespace qel::business {

// A handler of one action. It gets its own copy of the request (keep it for
// later replies; answer through it, the last reply through its reply or
// refuse) and the parsed message, valid only during the call; it may move
// what it keeps past the call (a large body) out of the message instead of
// copying it. The request is open (unanswered for the session's close, in
// flight for a drain when it is a mutation) until its last reply.
using MessageHandler = std::function<void(std::shared_ptr<Request>, nlohmann::json&)>;

// The one entry point of JSON requests: parses each text message, finds the
// handler of its action, applies runtime control's gate on mutating actions,
// calls the handler with the Request it makes of the message (which logs
// itself once answered), and counts and times it. It answers by itself only
// when it refuses a request or the handler throws; those answers carry the
// "block_id", "request_id" and "batch_id" the request named (see
// named_request_ids). A mutation refused by the gate is answered
// SERVICE_UNAVAILABLE and its connection closed 1013, and a message that
// breaks the protocol closed with its code, once the requests taken before
// it are answered (WsSession::close_when_answered).
//
// Threads: dispatch runs on the session's strand, concurrently for different
// sessions. Registration and the three pointers are set on the start-up
// thread before any message arrives and only read afterwards.
class MessageRouter {
 public:
  // A later registration for the same type replaces the earlier one.
  void register_handler(protocol::MessageType type, MessageHandler handler);

  // Handles one text message. A handler's standard exception is logged
  // ("message_router: handler exception: ...") and answered INTERNAL_ERROR
  // with the connection left open; other exceptions propagate.
  // `requests` are the connection's open requests; null: the request gets
  // a set of its own.
  void dispatch(const std::shared_ptr<transport::WsSession>& session, const std::string& text,
                const std::shared_ptr<OpenRequests>& requests = nullptr);
  // The same for a message already parsed by json_input::parse_bounded_json
  // (a discarded value: the text was not JSON, or was refused unread for
  // the reason `unread`); the value is taken over.
  void dispatch_parsed(const std::shared_ptr<transport::WsSession>& session,
                       nlohmann::json message, std::string_view unread = {},
                       const std::shared_ptr<OpenRequests>& requests = nullptr);

  // Each may be null (that part is skipped); none is owned and all must
  // outlive the router and every request it admitted.
  telemetry::MetricsCollector* metrics = nullptr;
  telemetry::RequestLogger* request_logger = nullptr;
  system::RuntimeControl* runtime_control = nullptr;

 private:
  // Answers `reply`, a refusal with `code`, as the request's last reply.
  void refuse(Request& request, protocol::ErrorCode code, const nlohmann::json& reply);
  void refuse_by_gate(Request& request, protocol::MessageType type,
                      const protocol::RequestIds& ids);
  void count_class(protocol::MessageType type);

  // Indexed by action number: one array access per message.
  std::array<MessageHandler, protocol::kMessageTypeCount> handlers_{};
};

}  // namespace qel::business
