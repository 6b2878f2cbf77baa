/*
 * Checks and reads members of a JSON object without converting between JSON types. field_presence
 * tells an absent member from one of the wrong type, while the json_value readers fold both into a
 * fallback or nullopt. Every lookup goes through find_member, and the stored type is tested before
 * a value is taken out, so nlohmann's type errors are not raised.
 */
#include "protocol/json_fields.h"

#include <algorithm>

namespace qel::protocol {
namespace {

// The member, or nullptr when object is not an object or lacks the key.
const nlohmann::json* find_member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // The pointer reaches into `object`, so it holds only while that value lives and is not changed.
  return it == object.end() ? nullptr : &*it;
}

bool is_unsigned_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return true;
  // Parsed text holds only negatives and "-0" as signed; values built in
  // code hold every int literal so.
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool is_of_type(const nlohmann::json& value, FieldType type) {
  switch (type) {
    case FieldType::text:
      return value.is_string();
    case FieldType::text_or_null:
      return value.is_string() || value.is_null();
    // An empty array passes, since all_of is true for no elements.
    case FieldType::text_list:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); });
    case FieldType::unsigned_integer:
      return is_unsigned_integer(value);
    case FieldType::unsigned_32:
      // The integer test has to come first: get would cut 1.5 down to 1 and would throw on a
      // string. 4294967295 passes, 4294967296 does not.
      return is_unsigned_integer(value) && value.get<std::uint64_t>() <= UINT32_MAX;
    case FieldType::boolean:
      return value.is_boolean();
    case FieldType::object:
      return value.is_object();
    case FieldType::array:
      return value.is_array();
  }
  // Reached only by a value outside the enum; it matches nothing, so field_presence reports
  // wrong_type.
  return false;
}

}  // namespace

FieldPresence field_presence(const nlohmann::json& object, const std::string& key,
                             FieldType type) {
  const auto* member = find_member(object, key);
  if (member == nullptr) return FieldPresence::absent;
  return is_of_type(*member, type) ? FieldPresence::present : FieldPresence::wrong_type;
}

const char* field_type_words(FieldType type) {
  switch (type) {
    case FieldType::text:
      return "a string";
    case FieldType::text_or_null:
      return "a string or null";
    case FieldType::text_list:
      return "an array of strings";
    case FieldType::unsigned_integer:
      return "an unsigned integer";
    case FieldType::unsigned_32:
      return "an unsigned 32-bit integer";
    case FieldType::boolean:
      return "a boolean";
    case FieldType::object:
      return "an object";
    case FieldType::array:
      return "an array";
  }
  return "of another type";
}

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
  // Unsigned storage is tested first because is_number_integer is true for it as well. Read as a
  // signed 64-bit value, 2^64-1 would become -1 and be taken for absent.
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
    // 2^64-1 comes back as -1 here, while json_value_uint returns it whole.
    return static_cast<std::int64_t>(member->get<std::uint64_t>());
  }
  if (member->is_number_integer()) return member->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace qel::protocol
