#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::protocol {

// Request field readers. None converts between JSON types and none throws:
// a value that is not an object behaves as one without the key, and the key
// is compared byte for byte. The value readers below read a member of the
// wrong type as absent; requests reach them only after field_presence has
// refused every such member (protocol/request_field_rules.h), so a value a
// client sent is never silently dropped.

// The JSON types request members are read as.
enum class FieldType {
  text,               // a string
  text_or_null,       // a string, or null where a record writes an empty one so
  text_list,          // an array of strings
  unsigned_integer,   // an integer token from 0 to 2^64-1 (not 1.0, not 1e3)
  unsigned_32,        // the same up to 2^32-1
  boolean,            // true or false
  object,             // {...}
  array,              // [...]
};

enum class FieldPresence { absent, present, wrong_type };

// Whether `object` holds `key`, and whether its value is of `type`. null is
// a value of its own type, never the absence of one. A non-object `object`
// holds no key.
FieldPresence field_presence(const nlohmann::json& object, const std::string& key,
                             FieldType type);

// The type as words for a refusal's reason: "a string", "an unsigned
// integer", "an unsigned 32-bit integer", "a boolean", "an object",
// "an array", "a string or null", "an array of strings".
const char* field_type_words(FieldType type);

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
