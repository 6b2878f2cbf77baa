#include "protocol/error_response.h"

#include "protocol/json_safe.h"

namespace qel::protocol {

std::string default_error_reason(ErrorCode code) {
  std::string reason(error_code_name(code));
  for (char& c : reason) {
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
    error["details"]["reason"] = default_error_reason(code);
  }

  nlohmann::json reply = {
      {"status", "error"},
      {"protocol", json_safe_string(std::string(protocol), "v3")},
      {"action", json_safe_string(std::string(action), "unknown")},
      {"error", std::move(error)},
  };
  if (!block_id.empty()) reply["block_id"] = json_safe_string(block_id, "invalid");
  if (!request_id.empty()) reply["request_id"] = json_safe_string(request_id, "invalid");
  if (!batch_id.empty()) reply["batch_id"] = json_safe_string(batch_id, "invalid");
  return reply;
}

}  // namespace qel::protocol
