#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::protocol {

// Strict RFC 3629 UTF-8: no overlong forms, no encoded surrogates, nothing
// above U+10FFFF, no cut-off sequence. Control characters (the zero byte
// included) are valid. Exactly the texts nlohmann's strict dump() accepts.
bool is_well_formed_utf8(std::string_view text);

// The text unchanged when it is well-formed UTF-8, else the fallback.
std::string json_safe_string(std::string text, std::string_view fallback);

// A deep copy of value whose strings are safe to serialise: a bad string
// value becomes "<invalid-utf8>", a bad object key becomes
// "invalid_utf8_key" (keys are visited in byte order, so when several
// collapse onto that key the last in order wins). Numbers, booleans and
// null are copied unchanged.
nlohmann::json sanitize_json(const nlohmann::json& value);

}  // namespace qel::protocol
