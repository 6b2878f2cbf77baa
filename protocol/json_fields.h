#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::protocol {

// Request field readers. None converts between JSON types and none throws:
// a value that is not an object behaves as one without the key, and the key
// is compared byte for byte.

// The member's string when present and a string; else fallback.
std::string json_value_string(const nlohmann::json& object, const std::string& key,
                              const std::string& fallback);

// The member's value when it is an integer of 0 or more (stored unsigned, or
// signed and not negative); else nullopt. Fractions, exponents (1.0, 1e3),
// numbers beyond 64 bits, digit strings, booleans and null are never read.
std::optional<std::uint64_t> json_value_uint(const nlohmann::json& object,
                                             const std::string& key);

// The member's value when it is an integer of either kind; an unsigned value
// above 2^63-1 wraps modulo 2^64. Else nullopt.
std::optional<std::int64_t> json_value_int(const nlohmann::json& object,
                                           const std::string& key);

}  // namespace qel::protocol
