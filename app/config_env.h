#pragma once

// Environment overrides of configuration keys. Each call reads its variable
// once with getenv; an unset or empty variable always keeps `fallback`, and a
// text that cannot be parsed keeps it too, without a message.

#include <cstdint>
#include <optional>
#include <string>

namespace qel {

// The variable's value unchanged (no trimming) when set and not empty.
std::string env_string(const char* name, const std::string& fallback);

// Base-10 number read like strtoul: leading blanks and a sign are accepted
// and conversion stops at the first non-digit ("30s" gives 30). Keeps
// `fallback` when no digit is found, when the number exceeds 64 bits, when it
// does not fit the 32-bit field, or when it is 0.
uint32_t env_uint(const char* name, uint32_t fallback);

// Like env_uint() but 0 is taken as well (the caller decides what 0 means).
uint32_t env_uint_or_zero(const char* name, uint32_t fallback);

// A TCP port: like env_uint() (0 keeps `fallback`), and a number above 65535
// keeps it too.
uint16_t env_port(const char* name, uint16_t fallback);

// Exactly "1", "true", "yes" or "on" give true; any other non-empty text false.
bool env_bool(const char* name, bool fallback);

// The strtoul-style conversion behind env_uint(): nullopt when `text` holds no
// digit or the number does not fit in 64 bits; a leading '-' negates the
// number modulo 2^64.
std::optional<uint64_t> parse_env_unsigned(const char* text);

}  // namespace qel
