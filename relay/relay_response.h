#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "relay/https_response.h"
#include "relay/relay_result.h"

namespace qel::relay {

// Turns one raw exchange into the caller's result, in this order:
//   status 0                   -> NETWORK_ERROR with the transport's text
//   204/304 with an empty body -> ok, data {}
//   body not exactly one JSON value -> INVALID_RESPONSE "relay returned non-JSON"
//   2xx                        -> ok, data = the body (any JSON value)
//   anything else              -> parse_relay_error, data = the body
RelayResult classify_relay_response(const HttpsResponse& response);

// The relay's error code and message from an error body: top-level "code"
// and "message" win over those inside "error" (an object, or a string taken
// as the message); non-strings change nothing. Defaults "RELAY_ERROR" and
// "HTTP <status>"; both pass through sanitize_utf8 with those defaults.
std::pair<std::string, std::string> parse_relay_error(const nlohmann::json& body, int status);

// `text` when it is well-formed UTF-8 (the empty text included), else
// `fallback`.
std::string sanitize_utf8(const std::string& text, const std::string& fallback);

}  // namespace qel::relay
