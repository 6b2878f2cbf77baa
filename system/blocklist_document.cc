/*
 * Turns a relay blocklist answer into typed entries by choosing one list, dropping elements that
 * are not objects and reading the rest field by field. Text fields tolerate missing or odd values,
 * but a flag of the wrong type throws, which abandons the whole document instead of returning part
 * of it.
 */
#include "system/blocklist_document.h"

#include "system/json_field_readers.h"

namespace qel::system {

namespace {

// Absent reads as false; any other non-boolean type throws type_error 302.
bool read_flag(const nlohmann::json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end()) return false;
  return it->get<bool>();
}

BlocklistEntry read_entry(const nlohmann::json& element) {
  BlocklistEntry entry;
  entry.tombstone_id = json_string_or(element, "tombstone_id", "");
  entry.target_type = json_string_or(element, "target_type", "");
  entry.target_id = json_string_or(element, "target_id", "");
  // A directive without an action is kept: its empty text parses as BLOCKLIST_ADD.
  entry.action = parse_directive_action(json_string_or(element, "action", ""));
  entry.reason_code = json_string_or(element, "reason_code", "");
  entry.delete_payload = read_flag(element, "delete_payload");
  entry.block_future_interaction = read_flag(element, "block_future_interaction");
  return entry;
}

}  // namespace

BlocklistDocument parse_blocklist_document(const nlohmann::json& document) {
  BlocklistDocument parsed;
  // This reader accepts a non-object and gives the fallback, so the exception for a wrong document
  // comes from the list lookup below.
  parsed.source = json_string_or(document, "source", "");

  // value() throws type_error 306 for a document that is not an object.
  nlohmann::json list = document.is_object() && document.contains("tombstones")
                            ? document.at("tombstones")
                            : document.value("blocklist", nlohmann::json::array());
  if (!list.is_array()) return parsed;

  for (const auto& element : list) {
    if (!element.is_object()) continue;
    parsed.entries.push_back(read_entry(element));
  }
  return parsed;
}

}  // namespace qel::system
