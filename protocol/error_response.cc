/*
 * Builds the protocol's error replies and picks out the request ids they echo. Both
 * make_error_response overloads end in the one taking separate ids, which fills "error" with code,
 * message and details and then has put_request_ids add the ids to the reply. named_request_ids is
 * the reading side: a malformed id reads as empty, so a refusal can still be built for a bad
 * request.
 */
#include "protocol/error_response.h"

#include "protocol/json_safe.h"

namespace qel::protocol {

std::string default_error_reason(ErrorCode code) {
  std::string reason(error_code_name(code));
  for (char& c : reason) {
    // Only ASCII capitals change, whatever the locale: BLOCK_NOT_FOUND becomes "block not found".
    c = c == '_' ? ' ' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return reason;
}

nlohmann::json make_error_response(ErrorCode code, std::string_view action,
                                   const std::string& block_id,
                                   const std::string& request_id,
                                   const std::string& batch_id,
                                   const nlohmann::json& details,
                                   std::string_view protocol) {
  nlohmann::json error = {
      {"code", error_code_name(code)},
      {"message", error_code_message(code)},
  };
  if (!details.is_null()) error["details"] = sanitize_json(details);
  // Every refusal says why.
  if (details.is_null() || (details.is_object() && !details.contains("reason"))) {
    // With null details the key does not exist yet: operator[] creates it and turns it into an
    // object. Non-null details that are not an object, such as an array, must not get here,
    // because indexing them by a string key throws.
    error["details"]["reason"] = default_error_reason(code);
  }

  nlohmann::json reply = {
      {"status", "error"},
      {"protocol", json_safe_string(std::string(protocol), "v3")},
      {"action", json_safe_string(std::string(action), "unknown")},
      {"error", std::move(error)},
  };
  put_request_ids(reply, RequestIds{block_id, request_id, batch_id});
  return reply;
}

RequestIds named_request_ids(const nlohmann::json& request) {
  RequestIds ids;
  if (!request.is_object()) return ids;
  const auto string_of = [&request](const char* key) {
    const auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ids.block_id = string_of("block_id");
  ids.request_id = string_of("request_id");
  ids.batch_id = string_of("batch_id");
  return ids;
}

void put_request_ids(nlohmann::json& reply, const RequestIds& ids) {
  const auto put = [&reply](const char* key, const std::string& id) {
    // An id the reply already carries wins. An ill-formed id still gives its key, with the text
    // "invalid".
    if (!id.empty() && !reply.contains(key)) reply[key] = json_safe_string(id, "invalid");
  };
  put("block_id", ids.block_id);
  put("request_id", ids.request_id);
  put("batch_id", ids.batch_id);
}

nlohmann::json make_error_response(ErrorCode code, std::string_view action,
                                   const RequestIds& ids, const nlohmann::json& details,
                                   std::string_view protocol) {
  return make_error_response(code, action, ids.block_id, ids.request_id, ids.batch_id, details,
                             protocol);
}

}  // namespace qel::protocol
