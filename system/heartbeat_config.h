#pragma once

// The heartbeat section of the node's configuration (YAML mapping "heartbeat").
// The start-up code loads it with the rest of the configuration; a default-
// constructed record holds the node's defaults.

#include <cstdint>
#include <string>

namespace qel {

// Mapping "heartbeat". node_id is also the node's identity in handler replies.
struct HeartbeatConfig {
  bool enabled = false;
  uint32_t interval_seconds = 300;  // never 0 after loading
  std::string node_id;
  std::string node_type = "storage";  // never empty after loading
  std::string node_wallet_id;
  std::string owner_wallet_id;
  std::string base_url;
  std::string signing_mode = "off";
  std::string node_key_path;             // stored only
  std::string node_key_passphrase_file;  // stored only

  friend bool operator==(const HeartbeatConfig&, const HeartbeatConfig&) = default;
};

}  // namespace qel
