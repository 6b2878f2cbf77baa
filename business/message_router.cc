/*
 * Takes one client message from parsed JSON to its handler and makes sure that refusals are
 * answered and counted. The message passes the protocol check, the handler lookup and the runtime
 * gate in that order, and the first to fail sends the reply. Only then is the handler called,
 * between begin_handler and end_handler on the Request that carries the reply. Handlers must be
 * registered before their messages arrive, or those are refused as unsupported.
 */
#include "business/message_router.h"

#include <exception>
#include <utility>

#include "business/mutation_gate_refusal.h"
#include "business/request_factory.h"
#include "json_input/bounded_json.h"
#include "protocol/action_facts.h"
#include "protocol/error_code.h"
#include "protocol/error_response.h"
#include "protocol/json_fields.h"
#include "protocol/request_parser.h"
#include "system/runtime_control.h"
#include "telemetry/capped_lines.h"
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

// "request_id" wins; "id" is the fallback, and without either the trace gets an empty string.
std::string request_id_of(const nlohmann::json& request) {
  return json_value_string(request, "request_id", json_value_string(request, "id", ""));
}

}  // namespace

// The type's number is the slot in the table. Registering a type again replaces its handler, and a
// number outside the table is silently ignored.
void MessageRouter::register_handler(MessageType type, MessageHandler handler) {
  const auto index = static_cast<std::uint32_t>(type);
  if (index < handlers_.size()) handlers_[index] = std::move(handler);
}

void MessageRouter::dispatch(const std::shared_ptr<transport::WsSession>& session,
                             const std::string& text,
                             const std::shared_ptr<OpenRequests>& requests) {
  // Both entry points meet in dispatch_parsed, so text and already parsed messages get the same
  // checks and replies.
  dispatch_parsed(session, json_input::parse_bounded_json(text), {}, requests);
}

void MessageRouter::dispatch_parsed(const std::shared_ptr<transport::WsSession>& session,
                                    nlohmann::json message, std::string_view unread,
                                    const std::shared_ptr<OpenRequests>& requests) {
  const RequestFactory factory{request_logger, metrics};
  // Each path through dispatch_parsed calls this once, because the trace is moved into the
  // Request. The in-flight token stays empty for requests refused before a handler runs.
  const auto take = [&](telemetry::RequestTrace trace, RequestIds ids,
                        std::shared_ptr<void> in_flight = nullptr) {
    return factory.take(session, requests, std::move(trace), std::move(ids),
                        Request::Kind::message, std::move(in_flight));
  };
  // Taken before the check, which keeps nothing of a request it refuses.
  RequestIds ids = named_request_ids(message);
  // Reads the id before `message` is moved into the check below. The action is still unknown, so
  // it starts empty and is filled in on either branch.
  telemetry::RequestTrace trace("", session->id(), request_id_of(message));
  protocol::ParseResult parsed = protocol::check_parsed_request(std::move(message), unread);
  if (!parsed.ok) {
    protocol::put_request_ids(parsed.error_response, ids);
    trace.action = json_value_string(parsed.error_response, "action", "unknown");
    const Request::Pointer request = take(std::move(trace), ids);
    refuse(*request, parsed.error, parsed.error_response);
    // A client that broke the protocol is closed once what it sent before
    // is answered.
    const std::uint16_t close_code = error_code_close_code(parsed.error);
    // Zero means the error leaves the connection open.
    if (close_code != 0) {
      session->close_when_answered(close_code, std::string(error_code_name(parsed.error)));
    }
    return;
  }
  const MessageType type = parsed.type;
  nlohmann::json& request_json = parsed.message;
  const std::string_view action = message_type_name(type);
  trace.action = std::string(action);
  const auto index = static_cast<std::uint32_t>(type);
  // Covers both a type number beyond the table and a slot where nothing was registered; calling an
  // empty handler would throw. It precedes the gate, so an unsupported action takes no in-flight
  // token.
  if (index >= handlers_.size() || !handlers_[index]) {
    const Request::Pointer request = take(std::move(trace), ids);
    return refuse(*request, ErrorCode::UNSUPPORTED_PROTOCOL,
                  make_error_response(ErrorCode::UNSUPPORTED_PROTOCOL, action, ids,
                                      {{"reason", "no handler for this action"}}, "v3"));
  }

  // Admission and counting are one step, so a drain cannot release the
  // writer lock between the check and the count.
  std::shared_ptr<void> in_flight;
  // Without a runtime control each request is admitted. A mutating request takes the token with it
  // below; for other actions it stays in this local variable and is released when dispatch_parsed
  // returns, even if the reply is still to come.
  if (runtime_control) {
    in_flight = runtime_control->try_start_request(type);
    if (!in_flight) {
      return refuse_by_gate(*take(std::move(trace), ids), type, ids);
    }
  }
  // The request holds the connection's count and a mutation's in-flight
  // token until its last reply.
  const Request::Pointer request =
      take(std::move(trace), ids,
           protocol::action_facts(type).mutating ? std::move(in_flight) : nullptr);
  request->begin_handler();
  try {
    handlers_[index](request, request_json);
  } catch (const std::exception& e) {
    telemetry::write_capped_stderr_line("message_router: handler exception",
                                        std::string("message_router: handler exception: ") + e.what());
    // Called before the answer is checked or sent, so the handler phase is closed on this path
    // just as on the normal one.
    request->end_handler();
    // A reply already on its way is the request's one answer.
    if (request->answered()) return;
    refuse(*request, ErrorCode::INTERNAL_ERROR,
           make_error_response(ErrorCode::INTERNAL_ERROR, action, ids,
                               {{"reason", "handler exception"}}, "v3"));
    return;
  }
  // Reached only when the handler returns normally. The reply isn't examined, so a handler that
  // answered with an error is still counted in its class, while one that threw is not.
  count_class(type);
  request->end_handler();
}

void MessageRouter::refuse(Request& request, ErrorCode code, const nlohmann::json& reply) {
  if (metrics) metrics->errors.fetch_add(1);
  request.refuse(code, reply);
}

void MessageRouter::refuse_by_gate(Request& request, MessageType type, const RequestIds& ids) {
  if (metrics) metrics->errors.fetch_add(1);
  // The namespace is needed: inside the class, the plain name finds this member function and hides
  // the free one. Dereferencing runtime_control is valid because the only call sits inside the
  // test for it.
  business::refuse_by_gate(request, make_error_response(ErrorCode::SERVICE_UNAVAILABLE,
                                                        message_type_name(type), ids,
                                                        gate_refusal_details(*runtime_control),
                                                        "v3"));
}

// Adds to at most one counter per request; actions of class `none` are left out of all three.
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
