#pragma once

// Copies of a JSON object with one member set or removed, for tables of cases
// that each differ from a valid request in one field.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace qel::test {

// `object` with `key` set to `value`.
inline nlohmann::json with(nlohmann::json object, const std::string& key, nlohmann::json value) {
  object[key] = std::move(value);
  return object;
}

// `object` without `key`.
inline nlohmann::json without(nlohmann::json object, const std::string& key) {
  object.erase(key);
  return object;
}

}  // namespace qel::test
