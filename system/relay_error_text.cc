/*
 * Builds an error line, judging code and message separately: if both are malformed and the status
 * is 502, the result is "RELAY_ERROR: HTTP 502".
 */
#include "system/relay_error_text.h"

#include "protocol/json_safe.h"

namespace qel::system {

std::string relay_error_text(const relay::RelayResult& result) {
  std::string code =
      protocol::is_well_formed_utf8(result.error_code) ? result.error_code : "RELAY_ERROR";
  std::string message;
  if (protocol::is_well_formed_utf8(result.error_message)) {
    message = result.error_message;
  } else if (result.http_status > 0) {
    message = "HTTP " + std::to_string(result.http_status);
  } else {
    message = "relay returned non-UTF8 error";
  }
  return code + ": " + message;
}

}  // namespace qel::system
