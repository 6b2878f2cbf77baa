/*
 * Turns parsed JSON into an accepted request or a finished error reply. Control runs through a
 * chain of early returns, from the shape of the value to the action, then the protocol tag, then
 * the member types, and the first check that fails decides the reply. The field check comes last
 * because its rules are chosen by the action, so each path that accepts a request ends there and
 * success is built in that one place.
 */
#include "protocol/request_parser.h"

#include <string_view>
#include <utility>

#include "json_input/bounded_json.h"
#include "protocol/error_response.h"
#include "protocol/request_field_rules.h"

namespace qel::protocol {
namespace {

// Passes empty strings where check_field_types passes the request's own ids, since it also serves
// input that is no object and has none to read.
ParseResult reject(ErrorCode code, std::string_view action, std::string_view reason) {
  nlohmann::json details = {{"reason", reason}};
  return ParseResult::failure(make_error_response(code, action, "", "", "", details, "v3"), code);
}

// A request whose members are all of their types goes on to its handler.
ParseResult check_field_types(MessageType type, nlohmann::json request) {
  const std::optional<FieldFault> fault = find_field_fault(type, request);
  if (!fault) return ParseResult::success(type, std::move(request));
  // The request is still whole here: it is moved away only on the success return above, so its ids
  // can be read for the reply.
  const ErrorCode code = ErrorCode::INVALID_INPUT;
  return ParseResult::failure(make_error_response(code, message_type_name(type),
                                                 named_request_ids(request),
                                                 field_fault_details(*fault), "v3"),
                              code);
}

}  // namespace

ParseResult ParseResult::success(MessageType type, nlohmann::json message) {
  ParseResult result;
  result.ok = true;
  result.type = type;
  result.message = std::move(message);
  return result;
}

ParseResult ParseResult::failure(nlohmann::json error_response, ErrorCode code) {
  ParseResult result;
  result.error_response = std::move(error_response);
  result.error = code;
  return result;
}

ParseResult parse_request(const std::string& text) {
  // Malformed text (invalid UTF-8 inside strings and too deep nesting
  // included) comes back as a discarded value. The last of repeated keys wins.
  return check_parsed_request(json_input::parse_bounded_json(text));
}

ParseResult check_parsed_request(nlohmann::json request, std::string_view unread) {
  // A discarded value is no object either, so this test must come before the next one, or the
  // reason in `unread` would be lost to "expected JSON object".
  if (request.is_discarded()) {
    return reject(ErrorCode::INVALID_INPUT, "unknown", unread.empty() ? "invalid JSON" : unread);
  }
  if (!request.is_object()) {
    return reject(ErrorCode::INVALID_INPUT, "unknown", "expected JSON object");
  }

  const auto action_it = request.find("action");
  if (action_it == request.end() || !action_it->is_string()) {
    return reject(ErrorCode::INVALID_REQUEST, "unknown", "missing or invalid 'action' field");
  }
  // A reference into `request`, valid only until the request is moved. The rejections below use it
  // before any move; the calls that move the request pass `type` instead.
  const auto& action = action_it->get_ref<const std::string&>();
  const MessageType type = parse_message_type(action);
  if (type == MessageType::Unknown) {
    return reject(ErrorCode::INVALID_REQUEST, action, "unknown action");
  }
  if (!message_type_requires_protocol(type)) return check_field_types(type, std::move(request));

  const auto protocol_it = request.find("protocol");
  if (protocol_it == request.end()) {
    return reject(ErrorCode::UNSUPPORTED_PROTOCOL, action,
                  "method requires explicit protocol version");
  }
  // Of another type it is refused naming the field, not read as absent.
  if (!protocol_it->is_string()) return check_field_types(type, std::move(request));
  // The comparison is exact: "V3" or "v2" gives UNSUPPORTED_PROTOCOL, while the number 3 has
  // already left through the type check above.
  if (protocol_it->get_ref<const std::string&>() != "v3") {
    return reject(ErrorCode::UNSUPPORTED_PROTOCOL, action,
                  "method requires \"protocol\":\"v3\" (PQ-only)");
  }
  return check_field_types(type, std::move(request));
}

}  // namespace qel::protocol
