#pragma once

#include <memory>
#include <string>

#include "relay/relay_config.h"
#include "storage/storage_config.h"
#include "storage/storage_sync_config.h"
#include "system/heartbeat_config.h"
#include "system/system_config.h"
#include "system/wallet_config.h"
#include "tests/storage/temp_dir.h"
#include "tests/support/relay_double.h"
#include "tests/support/test_certificates.h"
#include "transport/limits_config.h"

namespace qel::business::test {

// The configuration sections the handlers read, named as in the node's record.
struct HandlerConfig {
  LimitsConfig limits;
  RelayConfig relay;
  StorageConfig storage;
  StorageSyncConfig storage_sync;
  SystemConfig system;
  HeartbeatConfig heartbeat;
  WalletConfig wallet;
};

// Starts a relay double that approves everything and points `relay_config`
// at it, trusting its CA through a file in `dir`, with no retries or
// topology. Returns the double's start error, empty on success.
inline std::string start_approving_relay(std::unique_ptr<qel::test::RelayDouble>& relay,
                                         storage::test::TempDir& dir, RelayConfig& relay_config) {
  qel::test::RelayDoubleOptions options;
  options.approve_all = true;
  relay = std::make_unique<qel::test::RelayDouble>(options);
  std::string error = relay->start();
  if (!error.empty()) return error;
  dir.write_text("ca.pem", qel::test::loopback_certificates().ca_pem);
  relay_config.url = relay->url();
  relay_config.ca_bundle = (dir.path() / "ca.pem").string();
  relay_config.topology_file.clear();
  relay_config.max_retries = 0;
  return "";
}

// The relay as above, and the store in `dir` with 4 KiB blocks.
inline std::string start_handler_environment(std::unique_ptr<qel::test::RelayDouble>& relay,
                                             storage::test::TempDir& dir,
                                             HandlerConfig& config) {
  std::string error = start_approving_relay(relay, dir, config.relay);
  config.storage.blocks_dir = (dir.path() / "blocks").string();
  config.storage.data_dir = (dir.path() / "data").string();
  config.storage.max_block_bytes = 4096;
  return error;
}

}  // namespace qel::business::test
