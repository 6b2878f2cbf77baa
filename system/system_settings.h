#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::system {

// One network settings document as published by the relay. The identity
// fields come from the document's top level; the fees from "settings" →
// "fees" and stay text (decimal unit strings), never converted to numbers.
struct SystemSettings {
  std::string source;
  std::string settings_hash;
  std::int64_t settings_revision = 0;
  std::int64_t config_epoch = 0;
  std::string config_hash;
  std::string effective_at;
  std::string certificate_id;
  std::string storage_read_per_block = "0";
  std::string storage_write_per_block = "0";
  std::string storage_append_per_entry = "0";
  std::string storage_lease_block_day = "0";
};

// Reads a settings document. Missing or mistyped identity fields take their
// defaults ("config_epoch" falls back to "settings_revision", "config_hash" to
// "settings_hash"); a document that is not an object reads as all defaults.
// Throws std::invalid_argument("system settings fee values must be decimal
// unit strings") when a fee is not a non-empty run of ASCII digits.
SystemSettings parse_system_settings(const nlohmann::json& document);

// Whether a configuration change (an activation event's payload) touches the
// fees: true unless the payload lists its "changed_keys" and none is a fee.
bool config_change_affects_fees(const nlohmann::json& payload);

// True when any of the four fee strings differ.
bool fees_differ(const SystemSettings& a, const SystemSettings& b);

}  // namespace qel::system
