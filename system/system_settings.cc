/*
 * Reads a network settings document into a flat record and tells whether fees are touched by a
 * change. Parsing takes identity fields from the top level and fees from a nested object, then
 * checks the fee texts before the record is returned. The two change tests work at different
 * points: one looks at the key names in an event payload, the other compares two parsed records.
 */
#include "system/system_settings.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "system/json_field_readers.h"

namespace qel::system {

namespace {

// Accepts ASCII digits alone, with no limit on length: "007" passes, while "", "-1" and "1.5"
// fail.
bool is_decimal_unit_string(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The member `key` of `parent` when `parent` is an object holding an object
// there; an empty object otherwise.
nlohmann::json object_member(const nlohmann::json& parent, const char* key) {
  if (!parent.is_object()) return nlohmann::json::object();
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return nlohmann::json::object();
  return *it;
}

// Full dotted names as they appear in "changed_keys". A new fee has to be added here as well as in
// parse_system_settings and fees_differ, or a change to it goes unnoticed.
constexpr std::array<std::string_view, 4> kFeeKeys = {
    "fees.storage_read_per_block", "fees.storage_write_per_block",
    "fees.storage_lease_block_day", "fees.storage_append_per_entry"};

}  // namespace

SystemSettings parse_system_settings(const nlohmann::json& document) {
  // A missing level yields an empty object, which the outer call accepts in turn, so the fee reads
  // below need no checks of their own.
  const nlohmann::json fees = object_member(object_member(document, "settings"), "fees");

  SystemSettings s;
  s.source = json_string_or(document, "source", "");
  s.settings_hash = json_string_or(document, "settings_hash", "");
  s.settings_revision = json_int_or(document, "settings_revision", 0);
  // The revision must be read before this line and the settings hash before the next, as they
  // serve as fallbacks: revision 7 with no "config_epoch" gives epoch 7.
  s.config_epoch = json_int_or(document, "config_epoch", s.settings_revision);
  s.config_hash = json_string_or(document, "config_hash", s.settings_hash);
  s.effective_at = json_string_or(document, "effective_at", "");
  s.certificate_id = json_string_or(document, "certificate_id", "");
  s.storage_read_per_block = json_string_or(fees, "storage_read_per_block", "0");
  s.storage_write_per_block = json_string_or(fees, "storage_write_per_block", "0");
  s.storage_append_per_entry = json_string_or(fees, "storage_append_per_entry", "0");
  s.storage_lease_block_day = json_string_or(fees, "storage_lease_block_day", "0");

  // One malformed fee rejects the whole document. The "0" defaults pass, so absent fees do not
  // throw.
  for (const std::string* fee : {&s.storage_read_per_block, &s.storage_write_per_block,
                                 &s.storage_append_per_entry, &s.storage_lease_block_day}) {
    if (!is_decimal_unit_string(*fee)) {
      throw std::invalid_argument("system settings fee values must be decimal unit strings");
    }
  }
  return s;
}

bool config_change_affects_fees(const nlohmann::json& payload) {
  // A payload that cannot tell which keys changed counts as touching the fees; an empty list does
  // not.
  if (!payload.is_object()) return true;
  auto it = payload.find("changed_keys");
  if (it == payload.end() || !it->is_array()) return true;
  for (const auto& key : *it) {
    if (!key.is_string()) continue;
    const auto& text = key.get_ref<const std::string&>();
    for (std::string_view fee_key : kFeeKeys) {
      if (text == fee_key) return true;
    }
  }
  return false;
}

bool fees_differ(const SystemSettings& a, const SystemSettings& b) {
  // Compares text, not amounts, so "10" and "010" count as different.
  return a.storage_read_per_block != b.storage_read_per_block ||
         a.storage_write_per_block != b.storage_write_per_block ||
         a.storage_append_per_entry != b.storage_append_per_entry ||
         a.storage_lease_block_day != b.storage_lease_block_day;
}

}  // namespace qel::system
