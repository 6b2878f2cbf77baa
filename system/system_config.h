#pragma once

// The network policy section of the node's configuration (YAML mapping
// "system"). The start-up code loads it with the rest of the configuration; a
// default-constructed record holds the node's defaults.

#include <cstdint>
#include <string>

namespace qel {

// Mapping "system": network policy.
struct SystemConfig {
  bool enforcement_enabled = false;  // follows enforcement_mode after loading
  std::string enforcement_mode = "warn";  // "enforce", "warn" or "off"
  uint32_t refresh_interval_sec = 60;     // never 0 after loading
  std::string settings_path = "/network/settings";          // stored only
  std::string system_state_path = "/network/system/state";  // stored only
  std::string blocklist_path = "/network/blocklist";        // stored only
  std::string expected_settings_hash;

  friend bool operator==(const SystemConfig&, const SystemConfig&) = default;
};

}  // namespace qel
