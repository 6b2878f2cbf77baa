#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// A handler of one action. It gets its own copy of the session pointer (keep
// it for later replies) and the parsed request, valid only during the call;
// it may move what it keeps past the call (a large body) out of the request
// instead of copying it.
// For a mutating action the pointer also keeps the request counted as in
// flight: drop every copy once the final reply has been sent.
using MessageHandler =
    std::function<void(std::shared_ptr<transport::WsSession>, nlohmann::json&)>;

// The one entry point of JSON requests: parses each text message, finds the
// handler of its action, applies runtime control's gate on mutating actions,
// calls the handler, and counts, times and logs the request. It answers by
// itself only when it refuses a request or the handler throws; those
// answers carry the "block_id", "request_id" and "batch_id" the request
// named (see named_request_ids).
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
  void dispatch(const std::shared_ptr<transport::WsSession>& session, const std::string& text);
  // The same for a message already parsed by json_input::parse_bounded_json
  // (a discarded value: the text was not JSON, or was refused unread for
  // the reason `unread`); the value is taken over.
  void dispatch_parsed(const std::shared_ptr<transport::WsSession>& session,
                       nlohmann::json message, std::string_view unread = {});

  // Each may be null (that part is skipped); none is owned and all must
  // outlive the router and every request it admitted.
  telemetry::MetricsCollector* metrics = nullptr;
  telemetry::RequestLogger* request_logger = nullptr;
  system::RuntimeControl* runtime_control = nullptr;

 private:
  void refuse(const std::shared_ptr<transport::WsSession>& session, const nlohmann::json& reply,
              std::uint16_t close_code, const std::string& reason);
  void refuse_without_handler(const std::shared_ptr<transport::WsSession>& session,
                              protocol::MessageType type, const nlohmann::json& request,
                              const protocol::RequestIds& ids);
  void refuse_by_gate(const std::shared_ptr<transport::WsSession>& session,
                      protocol::MessageType type, const protocol::RequestIds& ids);
  void count_class(protocol::MessageType type);

  // Indexed by action number: one array access per message.
  std::array<MessageHandler, protocol::kMessageTypeCount> handlers_{};
};

}  // namespace qel::business
