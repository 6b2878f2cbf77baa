#include "app/config_env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qel {
namespace {

// The variable's text, or nullptr when unset or empty.
const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// The variable as a 32-bit field value; nullopt keeps the field.
std::optional<uint32_t> env_field_value(const char* name) {
  const char* text = env_text(name);
  if (text == nullptr) return std::nullopt;
  const std::optional<uint64_t> value = parse_env_unsigned(text);
  // A result beyond 32 bits (a huge or negated number) would wrap silently
  // into the field; keep the configured value instead.
  if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace

std::optional<uint64_t> parse_env_unsigned(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text) return std::nullopt;  // no digit
  if (errno == ERANGE) return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::string env_string(const char* name, const std::string& fallback) {
  const char* text = env_text(name);
  return text != nullptr ? std::string(text) : fallback;
}

uint32_t env_uint(const char* name, uint32_t fallback) {
  const std::optional<uint32_t> value = env_field_value(name);
  return (value && *value != 0) ? *value : fallback;
}

uint32_t env_uint_or_zero(const char* name, uint32_t fallback) {
  return env_field_value(name).value_or(fallback);
}

uint16_t env_port(const char* name, uint16_t fallback) {
  const uint32_t value = env_uint(name, fallback);
  return value <= std::numeric_limits<uint16_t>::max() ? static_cast<uint16_t>(value) : fallback;
}

bool env_bool(const char* name, bool fallback) {
  const char* text = env_text(name);
  if (text == nullptr) return fallback;
  for (const char* yes : {"1", "true", "yes", "on"}) {
    if (std::strcmp(text, yes) == 0) return true;
  }
  return false;
}

}  // namespace qel
