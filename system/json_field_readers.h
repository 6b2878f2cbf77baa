#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::system {

// Tolerant readers for relay documents and the cursor file. Unlike the
// protocol's request readers these convert between integer and text, and
// none of them throws.

// The member `key` of `value` as text: a string unchanged, an integer as its
// decimal text; `fallback` when `value` is not an object, has no such member
// or the member is of any other type (fractional number, bool, null, ...).
std::string json_string_or(const nlohmann::json& value, const std::string& key,
                           const std::string& fallback);

// The member `key` as a signed 64-bit integer: an integer unchanged (an
// unsigned one above INT64_MAX gives `fallback`); a string parsed like strtoll
// in base 10 (leading blanks and a sign accepted, stops at the first
// non-digit); `fallback` when there is no digit, the value is out of range or
// the member is missing or of any other type.
std::int64_t json_int_or(const nlohmann::json& value, const std::string& key,
                         std::int64_t fallback);

// The member `key` when it is a string, else the empty string.
std::string json_string(const nlohmann::json& value, const std::string& key);

}  // namespace qel::system
