#pragma once

// The replication section of the node's configuration (YAML mapping
// "storage_sync" and its groups), read by the commit quorum wait and the
// replication of stored blocks. The start-up code loads it with the rest of the
// configuration; a default-constructed record holds the node's defaults.

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

// One item of storage_sync "peers". Items without node_id are dropped.
struct SyncPeerConfig {
  std::string node_id;
  std::string sync_url;
  std::string public_url;
  std::string wallet_id;
  std::string node_pubkey;
  std::string tls_cert_fingerprint;
  std::string role = "active";  // an empty value becomes "active"
  // Bearer token this peer presents when it connects; secret, never printed.
  std::string auth_token;

  friend bool operator==(const SyncPeerConfig&, const SyncPeerConfig&) = default;
};

// storage_sync mapping "quorum".
struct SyncQuorumConfig {
  bool strict_enabled = false;
  bool allow_degraded_async = false;
  uint32_t write_timeout_ms = 30000;
  bool two_node_requires_both = true;
  uint32_t minimum_cluster_nodes = 1;

  friend bool operator==(const SyncQuorumConfig&, const SyncQuorumConfig&) = default;
};

// storage_sync mapping "lease".
struct SyncLeaseConfig {
  bool enabled = false;
  std::string backend = "relay";
  uint32_t ttl_ms = 10000;
  uint32_t renew_ms = 3000;                // stored only
  bool fail_write_if_unavailable = true;   // stored only

  friend bool operator==(const SyncLeaseConfig&, const SyncLeaseConfig&) = default;
};

// storage_sync mapping "outbox_pusher"; stored only.
struct SyncOutboxPusherConfig {
  bool enabled = false;
  uint32_t workers = 4;
  uint32_t max_inflight_per_peer = 16;
  uint32_t max_retry_delay_ms = 60000;

  friend bool operator==(const SyncOutboxPusherConfig&, const SyncOutboxPusherConfig&) = default;
};

// storage_sync mapping "read"; stored only.
struct SyncReadConfig {
  std::string default_consistency = "fresh";
  bool repair_before_read = true;
  uint32_t quorum_read_timeout_ms = 1500;

  friend bool operator==(const SyncReadConfig&, const SyncReadConfig&) = default;
};

// Mapping "storage_sync": replication settings.
struct StorageSyncConfig {
  bool enabled = false;
  std::string cluster_id;
  std::string node_id;  // stored only; empty falls back to heartbeat.node_id
  std::vector<SyncPeerConfig> peers;  // file order, duplicates kept
  // Bearer token any peer of the cluster may present (env
  // VELMO_STORAGE_PEER_AUTH_TOKEN); secret, never printed.
  std::string peer_auth_token;
  SyncQuorumConfig quorum;
  SyncLeaseConfig lease;
  SyncOutboxPusherConfig outbox_pusher;
  SyncReadConfig read;

  friend bool operator==(const StorageSyncConfig&, const StorageSyncConfig&) = default;
};

}  // namespace qel
