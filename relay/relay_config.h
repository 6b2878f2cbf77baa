#pragma once

// The relay section of the node's configuration (YAML mapping "relay"), read by
// the relay client. The start-up code loads it with the rest of the
// configuration; a default-constructed record holds the node's defaults.

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

// Mapping "relay". Handed by copy to the relay client.
struct RelayConfig {
  std::string url;  // required: loading fails when still empty after env
  std::string console_url;
  uint32_t connect_timeout_ms = 2000;
  uint32_t read_timeout_ms = 5000;
  uint32_t write_timeout_ms = 3000;
  uint32_t pool_size = 4;
  uint32_t max_retries = 3;
  bool http_pool_enabled = true;
  uint32_t circuit_breaker_failures = 3;
  uint32_t circuit_breaker_open_ms = 30000;
  std::string ca_bundle;
  bool insecure_skip_verify = false;
  // Empty in the file means data_dir + "/sync/relay-registry-topology.json".
  std::string topology_file;
  uint32_t topology_max_age_seconds = 900;
  // Fallback relay URLs from the top-level key "relay_candidates", as written
  // (not trimmed); none equals "url" and no two are equal after trimming.
  std::vector<std::string> relay_candidates;

  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

}  // namespace qel
