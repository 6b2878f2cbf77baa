/*
 * Reads single members of JSON values without letting a wrong shape throw. One lookup helper
 * treats a non-object and a missing member alike, and each reader tests the member's type before
 * extracting it, so the library's type errors cannot arise.
 */
#include "system/json_field_readers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace qel::system {

namespace {

// The member, or null when `value` is not an object or lacks it.
const nlohmann::json* find_member(const nlohmann::json& value, const std::string& key) {
  // The returned pointer refers into the caller's value and is valid only while that value lives
  // unchanged.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool parse_int64(const std::string& text, std::int64_t& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  long long parsed = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  out = parsed;
  return true;
}

}  // namespace

std::string json_string_or(const nlohmann::json& value, const std::string& key,
                           const std::string& fallback) {
  const nlohmann::json* member = find_member(value, key);
  if (member == nullptr) return fallback;
  if (member->is_string()) return member->get_ref<const std::string&>();
  // Must come before the signed test, which is also true for unsigned numbers:
  // 18446744073709551615 read as signed would come out as "-1".
  if (member->is_number_unsigned()) return std::to_string(member->get<std::uint64_t>());
  if (member->is_number_integer()) return std::to_string(member->get<std::int64_t>());
  return fallback;
}

std::int64_t json_int_or(const nlohmann::json& value, const std::string& key,
                         std::int64_t fallback) {
  const nlohmann::json* member = find_member(value, key);
  if (member == nullptr) return fallback;
  if (member->is_number_unsigned()) {
    auto unsigned_value = member->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fallback;
    }
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (member->is_number_integer()) return member->get<std::int64_t>();
  if (member->is_string()) {
    std::int64_t parsed = 0;
    return parse_int64(member->get_ref<const std::string&>(), parsed) ? parsed : fallback;
  }
  return fallback;
}

// Unlike json_string_or this does not convert: the number 7 gives an empty string, not "7". A
// missing member and an empty one look the same to the caller.
std::string json_string(const nlohmann::json& value, const std::string& key) {
  const nlohmann::json* member = find_member(value, key);
  if (member == nullptr || !member->is_string()) return {};
  return member->get_ref<const std::string&>();
}

}  // namespace qel::system
