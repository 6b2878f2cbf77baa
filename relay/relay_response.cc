/*
 * Turns a raw HTTP exchange into the result a caller sees, testing for transport failure first,
 * then for an empty answer, then for unparsable JSON, and last by status. Error bodies go through
 * a tolerant lookup that starts from defaults and overwrites them with whatever strings it finds,
 * so an odd error body still yields a code.
 */
#include "relay/relay_response.h"

#include "json_input/bounded_json.h"
#include "protocol/json_safe.h"

namespace qel::relay {
using nlohmann::json;

std::string sanitize_utf8(const std::string& text, const std::string& fallback) {
  return protocol::json_safe_string(text, fallback);
}

std::pair<std::string, std::string> parse_relay_error(const json& body, int status) {
  const std::string default_message = "HTTP " + std::to_string(status);
  std::string code = "RELAY_ERROR";
  std::string message = default_message;
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      const auto inner_code = error->find("code");
      if (inner_code != error->end() && inner_code->is_string()) code = *inner_code;
      const auto inner_message = error->find("message");
      if (inner_message != error->end() && inner_message->is_string()) message = *inner_message;
    } else if (error != body.end() && error->is_string()) {
      message = *error;
    }
    // Read after the nested "error" so that the top level overwrites it. With status 409,
    // {"error":{"code":"A","message":"m"},"code":"B"} gives code "B" and message "m".
    const auto top_code = body.find("code");
    if (top_code != body.end() && top_code->is_string()) code = *top_code;
    const auto top_message = body.find("message");
    if (top_message != body.end() && top_message->is_string()) message = *top_message;
  }
  // An empty code would read as "no error" to anyone checking the code, so a
  // failed answer always names one.
  if (code.empty()) code = "RELAY_ERROR";
  return {sanitize_utf8(code, "RELAY_ERROR"), sanitize_utf8(message, default_message)};
}

RelayResult classify_relay_response(const HttpsResponse& response) {
  RelayResult result;
  result.http_status = response.status;
  if (response.status == 0) {
    result.error_code = "NETWORK_ERROR";
    result.error_message = response.error;
    return result;
  }
  // Has to come before the parse, since empty text is not a JSON value and would end as
  // INVALID_RESPONSE. A 304 that does carry JSON falls through to the error branch, being outside
  // 200-299.
  if ((response.status == 204 || response.status == 304) && response.body.empty()) {
    result.ok = true;
    result.data = json::object();
    return result;
  }
  json body = json_input::parse_bounded_json(response.body);
  if (body.is_discarded()) {
    result.error_code = "INVALID_RESPONSE";
    result.error_message = "relay returned non-JSON";
    return result;
  }
  if (response.status >= 200 && response.status <= 299) {
    result.ok = true;
    result.data = std::move(body);
    return result;
  }
  // The body is read here before the next statement moves it into the result.
  std::tie(result.error_code, result.error_message) = parse_relay_error(body, response.status);
  result.data = std::move(body);
  return result;
}

}  // namespace qel::relay
