#include "protocol/json_fields.h"

namespace qel::protocol {
namespace {

// The member, or nullptr when object is not an object or lacks the key.
const nlohmann::json* find_member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string json_value_string(const nlohmann::json& object, const std::string& key,
                              const std::string& fallback) {
  const auto* member = find_member(object, key);
  if (member == nullptr || !member->is_string()) return fallback;
  return member->get_ref<const std::string&>();
}

std::optional<std::uint64_t> json_value_uint(const nlohmann::json& object,
                                             const std::string& key) {
  const auto* member = find_member(object, key);
  if (member == nullptr) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer()) {
    const auto value = member->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_value_int(const nlohmann::json& object,
                                           const std::string& key) {
  const auto* member = find_member(object, key);
  if (member == nullptr) return std::nullopt;
  if (member->is_number_unsigned()) {
    return static_cast<std::int64_t>(member->get<std::uint64_t>());
  }
  if (member->is_number_integer()) return member->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace qel::protocol
