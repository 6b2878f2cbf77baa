#pragma once

// What the periodic jobs and the heartbeat document read of the node's
// configuration: copies of the sections they use, built once by the start-up
// code. Field names follow the configuration record.

#include <string>

#include "storage/storage_config.h"
#include "system/heartbeat_config.h"
#include "system/system_config.h"
#include "system/wallet_config.h"
#include "telemetry/telemetry_config.h"

namespace qel::system {

struct BackgroundJobSettings {
  std::string domain = "storage.qel.network";
  WalletConfig wallet;
  SystemConfig system;
  HeartbeatConfig heartbeat;
  StorageConfig storage;
  TelemetryConfig telemetry;
};

}  // namespace qel::system
