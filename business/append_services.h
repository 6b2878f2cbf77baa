#pragma once

// What the parts of the append handler share: the I/O context, the
// configuration sections they read, the relay client, the block store, the
// metrics and request log, and the blocklist state. Owned by AppendHandler
// with the settings; every referenced object outlives it (they live until
// the process ends).

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "business/node_identity.h"
#include "storage/storage_config.h"
#include "storage/storage_sync_config.h"
#include "system/heartbeat_config.h"
#include "system/system_config.h"
#include "system/wallet_config.h"
#include "transport/limits_config.h"

namespace qel::relay {
class RelayClient;
}
namespace qel::storage {
class BlockStore;
}
namespace qel::system {
class StorageEnforcementState;
}
namespace qel::telemetry {
class MetricsCollector;
}  // namespace qel::telemetry

namespace qel::business {

// The configuration sections the append handlers read, copied at start-up.
struct AppendSettings {
  StorageConfig storage;
  LimitsConfig limits;
  HeartbeatConfig heartbeat;
  WalletConfig wallet;
  SystemConfig system;
  StorageSyncConfig storage_sync;
};

struct AppendServices {
  boost::asio::io_context& io_ctx;
  const AppendSettings& settings;
  relay::RelayClient& relay;
  storage::BlockStore& store;
  telemetry::MetricsCollector* metrics;            // may be null
  std::shared_ptr<system::StorageEnforcementState> enforcement;  // may be empty

  // The origin node id of every append commit.
  std::string origin_node_id() const {
    return node_identity(settings.heartbeat.node_id, settings.wallet.wallet_id);
  }
};

}  // namespace qel::business
