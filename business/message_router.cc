#include "business/message_router.h"

#include <exception>
#include <utility>

#include "json_input/bounded_json.h"
#include "protocol/action_facts.h"
#include "protocol/error_code.h"
#include "protocol/error_response.h"
#include "protocol/json_fields.h"
#include "protocol/request_parser.h"
#include "system/runtime_control.h"
#include "telemetry/log_line.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/request_logger.h"
#include "telemetry/request_trace.h"
#include "transport/ws_session.h"

namespace qel::business {

using protocol::ErrorCode;
using protocol::MessageType;
using protocol::error_code_close_code;
using protocol::error_code_name;
using protocol::json_value_string;
using protocol::make_error_response;
using protocol::message_type_name;
using protocol::named_request_ids;
using protocol::RequestIds;

namespace {

std::string request_id_of(const nlohmann::json& request) {
  return json_value_string(request, "request_id", json_value_string(request, "id", ""));
}

}  // namespace

void MessageRouter::register_handler(MessageType type, MessageHandler handler) {
  const auto index = static_cast<std::uint32_t>(type);
  if (index < handlers_.size()) handlers_[index] = std::move(handler);
}

void MessageRouter::dispatch(const std::shared_ptr<transport::WsSession>& session,
                             const std::string& text,
                             const std::shared_ptr<OpenRequests>& requests) {
  dispatch_parsed(session, json_input::parse_bounded_json(text), {}, requests);
}

void MessageRouter::dispatch_parsed(const std::shared_ptr<transport::WsSession>& session,
                                    nlohmann::json message, std::string_view unread,
                                    const std::shared_ptr<OpenRequests>& requests) {
  const std::shared_ptr<OpenRequests> open =
      requests ? requests : std::make_shared<OpenRequests>(request_logger, metrics);
  // Taken before the check, which keeps nothing of a request it refuses.
  const RequestIds ids = named_request_ids(message);
  telemetry::RequestTrace trace("", session->id(), request_id_of(message));
  protocol::ParseResult parsed = protocol::check_parsed_request(std::move(message), unread);
  if (!parsed.ok) {
    protocol::put_request_ids(parsed.error_response, ids);
    trace.action = json_value_string(parsed.error_response, "action", "unknown");
    const std::shared_ptr<OpenRequest> request = open->open(std::move(trace), ids);
    refuse(session, *request, parsed.error, parsed.error_response);
    // A client that broke the protocol is closed at once.
    const std::uint16_t close_code = error_code_close_code(parsed.error);
    if (close_code != 0) session->close(close_code, std::string(error_code_name(parsed.error)));
    return;
  }
  const MessageType type = parsed.type;
  nlohmann::json& request_json = parsed.message;
  const std::string_view action = message_type_name(type);
  trace.action = std::string(action);
  const auto index = static_cast<std::uint32_t>(type);
  if (index >= handlers_.size() || !handlers_[index]) {
    const std::shared_ptr<OpenRequest> request = open->open(std::move(trace), ids);
    return refuse(session, *request, ErrorCode::UNSUPPORTED_PROTOCOL,
                  make_error_response(ErrorCode::UNSUPPORTED_PROTOCOL, action, ids,
                                      {{"reason", "no handler for this action"}}, "v3"));
  }

  // Admission and counting are one step, so a drain cannot release the
  // writer lock between the check and the count.
  std::shared_ptr<void> in_flight;
  if (runtime_control) {
    in_flight = runtime_control->try_start_request(type);
    if (!in_flight) {
      const std::shared_ptr<OpenRequest> request = open->open(std::move(trace), ids);
      return refuse_by_gate(session, *request, type, ids);
    }
  }
  // The request stays open until the handler's completion chain lets go of
  // the session pointer it was given, i.e. after its final reply; a
  // mutation stays in flight as long. Nothing here keeps a copy past the
  // call: it would hold a drain, or the session's close, until this thread
  // returns, after the reply may long have gone.
  OpenRequest::Keep keep{session->open_request(), nullptr};
  if (protocol::action_facts(type).mutating) keep.in_flight = std::move(in_flight);
  std::shared_ptr<OpenRequest> request = open->open(std::move(trace), ids, std::move(keep));
  request->trace().step(std::string(telemetry::RequestLogger::kHandlerStep));
  try {
    handlers_[index](transport::WsSession::with_hold(session, request), request_json);
  } catch (const std::exception& e) {
    telemetry::write_stderr_line(std::string("message_router: handler exception: ") + e.what());
    request->trace().end_step();
    refuse(session, *request, ErrorCode::INTERNAL_ERROR,
           make_error_response(ErrorCode::INTERNAL_ERROR, action, ids,
                               {{"reason", "handler exception"}}, "v3"));
    return;
  }
  count_class(type);
  request->trace().end_step();
}

void MessageRouter::refuse(const std::shared_ptr<transport::WsSession>& session,
                           OpenRequest& request, ErrorCode code, const nlohmann::json& reply) {
  if (metrics) metrics->errors.fetch_add(1);
  request.refuse(std::string(error_code_name(code)));
  session->send_text(reply.dump());
}

void MessageRouter::refuse_by_gate(const std::shared_ptr<transport::WsSession>& session,
                                   OpenRequest& request, MessageType type, const RequestIds& ids) {
  const nlohmann::json details = {{"reason", "slot_not_accepting_mutations"},
                                  {"slot", runtime_control->slot()},
                                  {"slot_role", runtime_control->state()}};
  refuse(session, request, ErrorCode::SERVICE_UNAVAILABLE,
         make_error_response(ErrorCode::SERVICE_UNAVAILABLE, message_type_name(type), ids,
                             details, "v3"));
  // The client may go on (elsewhere, or here later): what it sent before is
  // answered first.
  session->close_when_answered(error_code_close_code(ErrorCode::SERVICE_UNAVAILABLE),
                               std::string(error_code_name(ErrorCode::SERVICE_UNAVAILABLE)));
}

void MessageRouter::count_class(MessageType type) {
  if (!metrics) return;
  switch (protocol::action_facts(type).metrics_class) {
    case protocol::ActionClass::read:
      metrics->reads.fetch_add(1);
      break;
    case protocol::ActionClass::write:
      metrics->writes.fetch_add(1);
      break;
    case protocol::ActionClass::append:
      metrics->appends.fetch_add(1);
      break;
    case protocol::ActionClass::none:
      break;
  }
}

}  // namespace qel::business
