/*
 * Turns a failed relay check into what the client sees: two mappings pick the error code, one for
 * each kind of check, and the reply builder adds the relay's own code and a cleaned message as
 * details.
 */
#include "business/relay_error_reply.h"

#include "protocol/error_response.h"

namespace qel::business {

using protocol::ErrorCode;

ErrorCode relay_validate_error_code(const std::string& relay_code) {
  if (relay_code == "SIGNATURE_INVALID") return ErrorCode::SIGNATURE_INVALID;
  if (relay_code == "NONCE_INVALID" || relay_code == "NONCE_EXPIRED") {
    return ErrorCode::NONCE_INVALID;
  }
  return ErrorCode::RELAY_REJECTED;
}

ErrorCode relay_nonce_error_code(const std::string& relay_code) {
  if (relay_code == "FORBIDDEN") return ErrorCode::RELAY_REJECTED;
  // Unlike the validation mapping, the fallback here blames the nonce, so even "NETWORK_ERROR"
  // ends up as NONCE_INVALID; relay_decided_nothing tells such cases apart.
  return ErrorCode::NONCE_INVALID;
}

std::string relay_error_text(const std::string& relay_message, int http_status) {
  bool printable = true;
  for (char c : relay_message) {
    const auto byte = static_cast<unsigned char>(c);
    // Tabs, newlines and DEL fail too, and one such byte replaces the whole text. Plain ASCII is
    // valid UTF-8, which nlohmann's dump() needs by default.
    if (byte < 0x20 || byte > 0x7E) {
      printable = false;
      break;
    }
  }
  if (printable) return relay_message;
  if (http_status >= 1) return "HTTP " + std::to_string(http_status);
  return "relay returned non-UTF8 error";
}

bool relay_decided_nothing(const relay::RelayResult& result) {
  // 429 counts as a decision, 500 does not.
  return result.http_status == 0 || result.http_status > 499 ||
         result.error_code == "INVALID_RESPONSE";
}

nlohmann::json relay_refusal_details(const relay::RelayResult& result) {
  return {{"relay_error", relay_error_text(result.error_message, result.http_status)},
          {"relay_code", result.error_code}};
}

nlohmann::json make_relay_error_reply(ErrorCode code, const std::string& action,
                                      const std::string& block_id,
                                      const relay::RelayResult& result) {
  return protocol::make_error_response(code, action, block_id, "", "",
                                       relay_refusal_details(result), "v3");
}

}  // namespace qel::business
