#pragma once

// Readers of the YAML sections of the configuration. Each takes the section's
// node and returns the section record: a node that is not a mapping (absent,
// null, scalar, sequence) gives the defaults; unknown keys are ignored; a key
// holding a value of the wrong kind throws the YAML library's conversion error
// (YAML::TypedBadConversion, a std::runtime_error naming line and column).

#include <string>

#include <yaml-cpp/yaml.h>

#include "app/config.h"

namespace qel {

// True for a defined node that is a mapping. An absent key yields an invalid
// node on which the library's type queries throw, so test definedness first.
bool is_yaml_mapping(const YAML::Node& node);
bool is_yaml_sequence(const YAML::Node& node);

// The value of `key` in `section` converted to T by the library's standard
// conversion, or `fallback` when the key is absent. A null value reads as
// "null" for a string and is a conversion error for numbers and booleans.
template <typename T>
T yaml_get(const YAML::Node& section, const std::string& key, const T& fallback) {
  const YAML::Node value = section[key];
  if (!value.IsDefined()) return fallback;
  return value.as<T>();
}

RelayConfig parse_relay_config(const YAML::Node& node);
StorageConfig parse_storage_config(const YAML::Node& node);
ThreadsConfig parse_threads_config(const YAML::Node& node);
LimitsConfig parse_limits_config(const YAML::Node& node);
TelemetryConfig parse_telemetry_config(const YAML::Node& node);
WalletConfig parse_wallet_config(const YAML::Node& node);
AdminConfig parse_admin_config(const YAML::Node& node);
// An empty "enforcement_mode" becomes "enforce" when "enforcement_enabled" is
// true, else "warn"; environment variables are applied by the loader.
SystemConfig parse_system_config(const YAML::Node& node);
HeartbeatConfig parse_heartbeat_config(const YAML::Node& node);
// "peers" items that are mappings with a non-empty "node_id" are kept, in file
// order; an empty "role" becomes "active". Groups are read when mappings.
StorageSyncConfig parse_storage_sync_config(const YAML::Node& node);
RuntimeConfig parse_runtime_config(const YAML::Node& node);

}  // namespace qel
