#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Credentials never reach a log in clear: the values of "nonce_id", "nonce",
// "signature", "secret_key", "key_phrase", "additional_phrase",
// "block_protected_secret", and of the peer credentials "auth_token",
// "peer_auth_token" and "authorization" are replaced by kRedacted wherever
// they appear.
namespace qel::telemetry {

inline constexpr const char* kRedacted = "[redacted]";

bool is_credential_key(std::string_view key);

// Replaces every credential member's value, at any depth and of any type.
void mask_credentials(nlohmann::json& value);

// The same for text that is not valid JSON (a cut or malformed message):
// the value after each quoted credential key and its ':' is replaced. Only
// the first max_bytes + 1 bytes of the result are made (a longer text comes
// back that long), so a preview of a large text copies no more than it
// shows.
std::string mask_credentials_in_text(std::string_view text,
                                     std::size_t max_bytes = std::string_view::npos);

}  // namespace qel::telemetry
