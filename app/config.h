#pragma once

// The node's whole configuration: one plain record built once at start-up by
// load_config() from the YAML file and the environment, completed by the
// start-up code (wallet id, writer lock path) and read-only afterwards, so any
// thread may read it without a lock.
//
// Every section record has one field per key of its YAML mapping, named like
// the key; a default-constructed record holds the node's defaults.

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

// Mapping "storage". The block store copies these values when constructed.
struct StorageConfig {
  std::string blocks_dir = "/var/lib/qel-storage/blocks";
  std::string data_dir = "/var/lib/qel-storage/data";
  uint64_t max_block_bytes = 4194304;
  bool append_fast_path = false;
  bool group_fsync = false;
  uint32_t group_fsync_window_ms = 10;  // never 0 after loading
  bool incremental_inventory = false;
  bool metadata_index = false;
  bool hash_cache = false;
  bool true_append_fast_path = false;
  bool streaming_read_fast_path = false;
  bool streaming_write_fast_path = false;
  bool relay_batch_validate = false;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

// Mapping "threads".
struct ThreadsConfig {
  uint32_t io = 0;  // 0: automatic, see Config::io_threads()
  uint32_t file_pool = 4;
  uint32_t file_pool_queue_max = 4096;
  bool priority_worker_pools = false;
  uint32_t background_queue_max = 256;

  friend bool operator==(const ThreadsConfig&, const ThreadsConfig&) = default;
};

// Mapping "limits".
struct LimitsConfig {
  uint32_t max_connections = 10000;
  uint32_t max_connections_per_ip = 100;
  uint32_t rate_messages_per_sec = 200;     // stored only
  uint64_t rate_bytes_per_sec = 10485760;   // stored only
  uint64_t max_message_size = 10485760;     // stored only
  uint32_t queue_max_size = 1024;           // stored only
  uint32_t ws_write_queue_max = 1024;
  uint64_t max_chunk_data_bytes = 10485760;
  uint64_t max_append_batch_bytes = 104857600;
  bool binary_chunks_preferred = false;
  // Per connection, shared by its write batches, read batches and appends.
  uint32_t max_open_streams_per_connection = 256;
  uint64_t max_buffered_bytes_per_connection = 1073741824;
  uint64_t max_staged_bytes_per_connection = 17179869184;
  uint32_t max_batch_items = 10000;

  friend bool operator==(const LimitsConfig&, const LimitsConfig&) = default;
};

// Mapping "telemetry".
struct TelemetryConfig {
  std::string json_dir = "/var/lib/qel-storage/data";
  uint32_t snapshot_interval_sec = 10;
  uint32_t log_max_size_mb = 16;
  uint32_t log_rotate_count = 2;
  uint32_t log_retention_hours = 24;
  uint32_t writer_queue_size = 8192;
  uint32_t overflow_alert_threshold = 100;  // stored only
  double anomaly_threshold_ms = 500.0;
  uint32_t system_stats_interval_sec = 60;
  uint32_t ws_log_max_entries = 5000;
  uint32_t ws_log_max_body_chars = 2048;

  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

// Mapping "wallet".
struct WalletConfig {
  // Filled by the start-up code from resolve_wallet_id() when empty.
  std::string wallet_id;

  friend bool operator==(const WalletConfig&, const WalletConfig&) = default;
};

// Mapping "admin".
struct AdminConfig {
  std::string password = "set_a_pw1";  // stored only; never print it

  friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
};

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

// One item of storage_sync "peers". Items without node_id are dropped.
struct SyncPeerConfig {
  std::string node_id;
  std::string sync_url;
  std::string public_url;
  std::string wallet_id;
  std::string node_pubkey;
  std::string tls_cert_fingerprint;
  std::string role = "active";  // an empty value becomes "active"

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
  SyncQuorumConfig quorum;
  SyncLeaseConfig lease;
  SyncOutboxPusherConfig outbox_pusher;
  SyncReadConfig read;

  friend bool operator==(const StorageSyncConfig&, const StorageSyncConfig&) = default;
};

// Mapping "runtime": slot settings of the runtime control.
struct RuntimeConfig {
  std::string slot = "single";
  std::string slot_role = "active";  // "standby", "draining", else active
  // Filled by the start-up code when empty: <data_dir>/runtime/active-writer.lock
  std::string writer_lock_path;

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

struct Config {
  std::string domain = "storage.qel.network";
  uint16_t ws_port = 38991;
  std::string ws_bind = "127.0.0.1";  // never empty after loading
  uint16_t health_port = 38992;
  std::string health_bind = "127.0.0.1";
  RelayConfig relay;
  StorageConfig storage;
  ThreadsConfig threads;
  LimitsConfig limits;
  TelemetryConfig telemetry;
  WalletConfig wallet;
  AdminConfig admin;
  SystemConfig system;
  HeartbeatConfig heartbeat;
  StorageSyncConfig storage_sync;
  RuntimeConfig runtime;

  // Number of threads that run the I/O context: threads.io when not 0, else
  // the hardware concurrency, else 2.
  uint32_t io_threads() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// io_threads() for a given hardware thread count (0 = the system reports none).
uint32_t io_thread_count(uint32_t configured, unsigned hardware_threads);

// Reads the YAML file at `path`, applies the environment overrides and the
// fill-in rules, and returns the complete record. Throws std::runtime_error
// with the node's own texts ("Ошибка загрузки конфига <path>: ...",
// "Конфиг <path> должен быть YAML-маппингом",
// "relay.url или STORAGE_RELAY_API_BASE_URL обязателен"), or lets the YAML
// library's conversion error (a std::runtime_error) pass when a key holds a
// value of the wrong kind. Reads the environment with getenv; call it on the
// main thread before other threads start.
Config load_config(const std::string& path);

// The node's wallet id: `configured` when not empty, else the trimmed first
// line of <data_dir>/.wallet_id when 1..64 bytes long, else "" with hint
// lines on stderr. Never throws for file problems.
std::string resolve_wallet_id(const std::string& configured,
                              const std::string& data_dir);

}  // namespace qel
