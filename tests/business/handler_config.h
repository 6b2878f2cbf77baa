#pragma once

#include "relay/relay_config.h"
#include "storage/storage_config.h"
#include "storage/storage_sync_config.h"
#include "system/heartbeat_config.h"
#include "system/system_config.h"
#include "system/wallet_config.h"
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

}  // namespace qel::business::test
