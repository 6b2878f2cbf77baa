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
                             const std::string& text) {
  dispatch_parsed(session, json_input::parse_bounded_json(text));
}

void MessageRouter::dispatch_parsed(const std::shared_ptr<transport::WsSession>& session,
                                    nlohmann::json message, std::string_view unread) {
  // Taken before the check, which keeps nothing of a request it refuses.
  const RequestIds ids = named_request_ids(message);
  protocol::ParseResult parsed = protocol::check_parsed_request(std::move(message), unread);
  if (!parsed.ok) {
    protocol::put_request_ids(parsed.error_response, ids);
    const std::uint16_t close_code = error_code_close_code(parsed.error);
    return refuse(session, parsed.error_response, close_code,
                  std::string(error_code_name(parsed.error)));
  }
  const MessageType type = parsed.type;
  nlohmann::json& request = parsed.message;
  const auto index = static_cast<std::uint32_t>(type);
  if (index >= handlers_.size() || !handlers_[index]) {
    return refuse_without_handler(session, type, request, ids);
  }

  // Admission and counting are one step, so a drain cannot release the
  // writer lock between the check and the count.
  std::shared_ptr<void> in_flight;
  if (runtime_control) {
    in_flight = runtime_control->try_start_request(type);
    if (!in_flight) return refuse_by_gate(session, type, ids);
  }
  // A mutation stays in flight until the handler's completion chain lets go
  // of the session pointer it was given, i.e. after its final reply. The
  // token moves into that pointer: a copy kept here would hold a drain until
  // this thread returns, after the reply may long have gone.
  std::shared_ptr<transport::WsSession> handler_session = session;
  if (in_flight && protocol::action_facts(type).mutating) {
    handler_session = transport::WsSession::with_hold(session, std::move(in_flight));
  }

  const std::string_view action = message_type_name(type);
  telemetry::RequestTrace trace(std::string(action), session->id(), request_id_of(request));
  trace.step("handle");
  try {
    handlers_[index](std::move(handler_session), request);
  } catch (const std::exception& e) {
    handler_session.reset();
    in_flight.reset();
    telemetry::write_stderr_line(std::string("message_router: handler exception: ") + e.what());
    if (metrics) metrics->errors.fetch_add(1);
    trace.end_step();
    const double total_ms = trace.finish(false, "exception");
    if (metrics) metrics->record_latency(static_cast<std::uint64_t>(total_ms * 1000.0));
    if (request_logger) request_logger->finish(trace);
    session->send_text(
        make_error_response(ErrorCode::INTERNAL_ERROR, action, ids,
                            {{"reason", "handler exception"}}, "v3")
            .dump());
    return;
  }
  count_class(type);
  trace.end_step();
  const double total_ms = trace.finish(true, "");
  if (metrics) metrics->record_latency(static_cast<std::uint64_t>(total_ms * 1000.0));
  if (request_logger) request_logger->finish(trace);
}

void MessageRouter::refuse(const std::shared_ptr<transport::WsSession>& session,
                           const nlohmann::json& reply, std::uint16_t close_code,
                           const std::string& reason) {
  if (metrics) metrics->errors.fetch_add(1);
  session->send_text(reply.dump());
  if (close_code != 0) session->close(close_code, reason);
}

void MessageRouter::refuse_without_handler(const std::shared_ptr<transport::WsSession>& session,
                                           MessageType type, const nlohmann::json& request,
                                           const RequestIds& ids) {
  const std::string_view action = message_type_name(type);
  if (request_logger) {
    telemetry::RequestTrace trace(std::string(action), session->id(), request_id_of(request));
    trace.finish(false, "no_handler");
    request_logger->finish(trace);
  }
  refuse(session,
         make_error_response(ErrorCode::UNSUPPORTED_PROTOCOL, action, ids,
                             {{"reason", "no handler for this action"}}, "v3"),
         0, "");
}

void MessageRouter::refuse_by_gate(const std::shared_ptr<transport::WsSession>& session,
                                   MessageType type, const RequestIds& ids) {
  const nlohmann::json details = {{"reason", "slot_not_accepting_mutations"},
                                  {"slot", runtime_control->slot()},
                                  {"slot_role", runtime_control->state()}};
  refuse(session,
         make_error_response(ErrorCode::SERVICE_UNAVAILABLE, message_type_name(type), ids,
                             details, "v3"),
         error_code_close_code(ErrorCode::SERVICE_UNAVAILABLE),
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
