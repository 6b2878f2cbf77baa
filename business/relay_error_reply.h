#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "protocol/error_code.h"
#include "relay/relay_result.h"

namespace qel::business {

// Client code for a failed block validation (signed read, write, signed
// append):
// SIGNATURE_INVALID for "SIGNATURE_INVALID", NONCE_INVALID for
// "NONCE_INVALID" and "NONCE_EXPIRED", RELAY_REJECTED for anything else.
protocol::ErrorCode relay_validate_error_code(const std::string& relay_code);

// Client code for a failed nonce verification (unsigned read):
// RELAY_REJECTED for "FORBIDDEN", NONCE_INVALID for anything else.
protocol::ErrorCode relay_nonce_error_code(const std::string& relay_code);

// The relay's message as shown to the client: unchanged when every byte is
// printable ASCII (the empty text included), else "HTTP <status>" when an
// HTTP answer came, else "relay returned non-UTF8 error".
std::string relay_error_text(const std::string& relay_message, int http_status);

// True when the relay decided nothing and asking again later may succeed:
// no HTTP answer came, it answered 5xx, or its answer could not be read
// ("INVALID_RESPONSE", whatever the status). Pure.
bool relay_decided_nothing(const relay::RelayResult& result);

// The details of every refused relay check, whatever the request:
// {"relay_error": relay_error_text(message, status), "relay_code": the
// relay result's code unchanged}. "NETWORK_ERROR" says the relay could not
// be reached (no HTTP answer), which the client retries later. Pure.
nlohmann::json relay_refusal_details(const relay::RelayResult& result);

// The error reply for a refused relay check: code, action, block id,
// protocol "v3", relay_refusal_details. Pure; any thread.
nlohmann::json make_relay_error_reply(protocol::ErrorCode code, const std::string& action,
                                      const std::string& block_id,
                                      const relay::RelayResult& result);

}  // namespace qel::business
