/*
 * Makes text and whole JSON trees fit for dump() by replacing each ill-formed string as a whole,
 * never just its bad bytes; sanitize_json walks the tree recursively and leaves the input
 * untouched.
 */
#include "protocol/json_safe.h"

#include "json_input/utf8_sequence.h"

namespace qel::protocol {

bool is_well_formed_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = json_input::utf8_sequence_length(text, pos);
    // Zero marks a bad sequence. Without this return pos would stop advancing and the loop would
    // never end.
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string json_safe_string(std::string text, std::string_view fallback) {
  if (is_well_formed_utf8(text)) return text;
  return std::string(fallback);
}

nlohmann::json sanitize_json(const nlohmann::json& value) {
  if (value.is_string()) {
    return json_safe_string(value.get_ref<const std::string&>(), "<invalid-utf8>");
  }
  if (value.is_array()) {
    // Started as an array so that an empty one stays [] instead of becoming null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(sanitize_json(element));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, element] : value.items()) {
      auto clean = sanitize_json(element);
      out[json_safe_string(key, "invalid_utf8_key")] = std::move(clean);
    }
    return out;
  }
  return value;
}

}  // namespace qel::protocol
