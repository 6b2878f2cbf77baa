/*
 * Turns each YAML section into its configuration record. The section and group parsers go through
 * read_section, which starts from a default-constructed record and runs the parser's lambda only
 * on a mapping, and through read_key, which keeps a field whose key is absent. A missing section,
 * a section of the wrong shape and a missing key therefore all leave defaults in place, while a
 * value of the wrong kind lets the YAML library's conversion error out. Environment overrides come
 * afterwards, in load_config, so a value that is empty or zero here is not yet final.
 */
#include "app/config_sections.h"

namespace qel {
namespace {

// A section record with the defaults, filled by `fill` when `node` is a
// mapping; anything else keeps every default without a message.
template <typename Record, typename Fill>
Record read_section(const YAML::Node& node, Fill fill) {
  Record record;
  // The lambdas can index the node without further checks, because they run only once it is known
  // to be a mapping.
  if (is_yaml_mapping(node)) fill(node, record);
  return record;
}

// Reads `key` into `field`, keeping the field's current value when absent.
template <typename T>
void read_key(const YAML::Node& section, const char* key, T& field) {
  // The field is both fallback and target, so its default has to be in place before the call. Its
  // type also selects the conversion: for a uint32_t field the text "12" gives 12, while "four" is
  // a conversion error.
  field = yaml_get<T>(section, key, field);
}

// two_node_requires_both is the one key of this group without an environment override, so only the
// file can change its default.
SyncQuorumConfig parse_quorum_group(const YAML::Node& node) {
  return read_section<SyncQuorumConfig>(node, [](const YAML::Node& map, SyncQuorumConfig& q) {
    read_key(map, "strict_enabled", q.strict_enabled);
    read_key(map, "allow_degraded_async", q.allow_degraded_async);
    read_key(map, "write_timeout_ms", q.write_timeout_ms);
    read_key(map, "two_node_requires_both", q.two_node_requires_both);
    read_key(map, "minimum_cluster_nodes", q.minimum_cluster_nodes);
  });
}

// Only the enabled flag can still be changed by the environment; the backend, the two times and
// the failure rule are final once read here.
SyncLeaseConfig parse_lease_group(const YAML::Node& node) {
  return read_section<SyncLeaseConfig>(node, [](const YAML::Node& map, SyncLeaseConfig& l) {
    read_key(map, "enabled", l.enabled);
    read_key(map, "backend", l.backend);
    read_key(map, "ttl_ms", l.ttl_ms);
    read_key(map, "renew_ms", l.renew_ms);
    read_key(map, "fail_write_if_unavailable", l.fail_write_if_unavailable);
  });
}

// Keys are independent of each other: a group that holds just "workers: 2" changes that field and
// keeps the defaults of the others. Only the enabled flag has an override later.
SyncOutboxPusherConfig parse_outbox_pusher_group(const YAML::Node& node) {
  return read_section<SyncOutboxPusherConfig>(
      node, [](const YAML::Node& map, SyncOutboxPusherConfig& o) {
    read_key(map, "enabled", o.enabled);
    read_key(map, "workers", o.workers);
    read_key(map, "max_inflight_per_peer", o.max_inflight_per_peer);
    read_key(map, "max_retry_delay_ms", o.max_retry_delay_ms);
  });
}

// No key of this group has an environment override, so the file is the only way to change these
// defaults.
SyncReadConfig parse_read_group(const YAML::Node& node) {
  return read_section<SyncReadConfig>(node, [](const YAML::Node& map, SyncReadConfig& r) {
    read_key(map, "default_consistency", r.default_consistency);
    read_key(map, "repair_before_read", r.repair_before_read);
    read_key(map, "quorum_read_timeout_ms", r.quorum_read_timeout_ms);
  });
}

// Keeps the order of the file and drops items that are no mapping or have no node id, without a
// message: three items of which one lacks its id give two peers. Repeated ids are all kept. A node
// that is not a sequence gives an empty list, not an error.
std::vector<SyncPeerConfig> parse_peers(const YAML::Node& node) {
  std::vector<SyncPeerConfig> peers;
  if (!is_yaml_sequence(node)) return peers;
  for (const auto& item : node) {
    if (!is_yaml_mapping(item)) continue;
    // A new record for each item, so a key missing from one peer does not take over the value of
    // the peer before it.
    SyncPeerConfig p;
    read_key(item, "node_id", p.node_id);
    read_key(item, "sync_url", p.sync_url);
    read_key(item, "public_url", p.public_url);
    read_key(item, "wallet_id", p.wallet_id);
    read_key(item, "node_pubkey", p.node_pubkey);
    read_key(item, "tls_cert_fingerprint", p.tls_cert_fingerprint);
    read_key(item, "role", p.role);
    read_key(item, "auth_token", p.auth_token);
    // Applies to an empty role however it came about, including a key written as an empty string.
    if (p.role.empty()) p.role = "active";
    // The id is the only key a peer cannot do without; other empty fields are kept as they are.
    if (!p.node_id.empty()) peers.push_back(std::move(p));
  }
  return peers;
}

}  // namespace

// The order of the two tests matters. Looking up a missing key in a const node yields an invalid
// node, and asking that for its type throws, so IsDefined() has to stop the expression first.
bool is_yaml_mapping(const YAML::Node& node) {
  return node.IsDefined() && node.IsMap();
}

// Tests in the same order for the same reason. A key written without a value is defined but null,
// so it counts as neither a mapping nor a sequence.
bool is_yaml_sequence(const YAML::Node& node) {
  return node.IsDefined() && node.IsSequence();
}

// An empty url is no error at this point, since the environment may still supply it. The fallback
// list is not filled here either: it comes from a top-level key of its own and needs the final url
// for its comparison.
RelayConfig parse_relay_config(const YAML::Node& node) {
  return read_section<RelayConfig>(node, [](const YAML::Node& map, RelayConfig& r) {
    read_key(map, "url", r.url);
    read_key(map, "console_url", r.console_url);
    read_key(map, "connect_timeout_ms", r.connect_timeout_ms);
    read_key(map, "read_timeout_ms", r.read_timeout_ms);
    read_key(map, "write_timeout_ms", r.write_timeout_ms);
    read_key(map, "pool_size", r.pool_size);
    read_key(map, "max_retries", r.max_retries);
    read_key(map, "http_pool_enabled", r.http_pool_enabled);
    read_key(map, "circuit_breaker_failures", r.circuit_breaker_failures);
    read_key(map, "circuit_breaker_open_ms", r.circuit_breaker_open_ms);
    read_key(map, "ca_bundle", r.ca_bundle);
    read_key(map, "insecure_skip_verify", r.insecure_skip_verify);
    read_key(map, "topology_file", r.topology_file);
    read_key(map, "topology_max_age_seconds", r.topology_max_age_seconds);
  });
}

// A group_fsync_window_ms of 0 is stored as 0 and becomes 10 only in load_config. max_block_bytes
// has no override, so the value read here is the one the loaded configuration carries.
StorageConfig parse_storage_config(const YAML::Node& node) {
  return read_section<StorageConfig>(node, [](const YAML::Node& map, StorageConfig& s) {
    read_key(map, "blocks_dir", s.blocks_dir);
    read_key(map, "data_dir", s.data_dir);
    read_key(map, "max_block_bytes", s.max_block_bytes);
    read_key(map, "append_fast_path", s.append_fast_path);
    read_key(map, "group_fsync", s.group_fsync);
    read_key(map, "group_fsync_window_ms", s.group_fsync_window_ms);
    read_key(map, "incremental_inventory", s.incremental_inventory);
    read_key(map, "metadata_index", s.metadata_index);
    read_key(map, "hash_cache", s.hash_cache);
    read_key(map, "true_append_fast_path", s.true_append_fast_path);
    read_key(map, "streaming_read_fast_path", s.streaming_read_fast_path);
    read_key(map, "streaming_write_fast_path", s.streaming_write_fast_path);
    read_key(map, "relay_batch_validate", s.relay_batch_validate);
  });
}

// The sizes of the file pool and its queue have no override and no fill-in rule, so a number
// written in the file reaches the loaded configuration unchanged.
ThreadsConfig parse_threads_config(const YAML::Node& node) {
  return read_section<ThreadsConfig>(node, [](const YAML::Node& map, ThreadsConfig& t) {
    read_key(map, "io", t.io);
    read_key(map, "file_pool", t.file_pool);
    read_key(map, "file_pool_queue_max", t.file_pool_queue_max);
    read_key(map, "priority_worker_pools", t.priority_worker_pools);
    read_key(map, "background_queue_max", t.background_queue_max);
  });
}

// Zeros are stored as written. load_config later puts the default back for a zero in the five keys
// that end in _timeout_ms; a zero in a count, rate or byte limit gets no such replacement.
LimitsConfig parse_limits_config(const YAML::Node& node) {
  return read_section<LimitsConfig>(node, [](const YAML::Node& map, LimitsConfig& l) {
    read_key(map, "max_connections", l.max_connections);
    read_key(map, "max_connections_per_ip", l.max_connections_per_ip);
    read_key(map, "rate_messages_per_sec", l.rate_messages_per_sec);
    read_key(map, "rate_bytes_per_sec", l.rate_bytes_per_sec);
    read_key(map, "max_message_size", l.max_message_size);
    read_key(map, "queue_max_size", l.queue_max_size);
    read_key(map, "ws_write_queue_max", l.ws_write_queue_max);
    read_key(map, "ws_write_queue_max_bytes", l.ws_write_queue_max_bytes);
    read_key(map, "max_chunk_data_bytes", l.max_chunk_data_bytes);
    read_key(map, "max_append_batch_bytes", l.max_append_batch_bytes);
    read_key(map, "binary_chunks_preferred", l.binary_chunks_preferred);
    read_key(map, "max_open_streams_per_connection", l.max_open_streams_per_connection);
    read_key(map, "max_buffered_bytes_per_connection", l.max_buffered_bytes_per_connection);
    read_key(map, "max_staged_bytes_per_connection", l.max_staged_bytes_per_connection);
    read_key(map, "max_batch_items", l.max_batch_items);
    read_key(map, "max_buffered_bytes_total", l.max_buffered_bytes_total);
    read_key(map, "max_staged_bytes_total", l.max_staged_bytes_total);
    read_key(map, "staging_free_space_reserve", l.staging_free_space_reserve);
    read_key(map, "max_spilled_bytes_total", l.max_spilled_bytes_total);
    read_key(map, "http_max_connections", l.http_max_connections);
    read_key(map, "http_max_connections_per_ip", l.http_max_connections_per_ip);
    read_key(map, "http_request_timeout_ms", l.http_request_timeout_ms);
    read_key(map, "http_idle_timeout_ms", l.http_idle_timeout_ms);
    read_key(map, "ws_message_timeout_ms", l.ws_message_timeout_ms);
    read_key(map, "ws_pong_timeout_ms", l.ws_pong_timeout_ms);
    read_key(map, "ws_write_timeout_ms", l.ws_write_timeout_ms);
  });
}

// An empty json_dir is left for load_config, which then places it under the final data directory.
// It is also the only key of this section with an environment override.
TelemetryConfig parse_telemetry_config(const YAML::Node& node) {
  return read_section<TelemetryConfig>(node, [](const YAML::Node& map, TelemetryConfig& t) {
    read_key(map, "json_dir", t.json_dir);
    read_key(map, "snapshot_interval_sec", t.snapshot_interval_sec);
    read_key(map, "log_max_size_mb", t.log_max_size_mb);
    read_key(map, "log_rotate_count", t.log_rotate_count);
    read_key(map, "log_retention_hours", t.log_retention_hours);
    read_key(map, "writer_queue_size", t.writer_queue_size);
    read_key(map, "overflow_alert_threshold", t.overflow_alert_threshold);
    read_key(map, "anomaly_threshold_ms", t.anomaly_threshold_ms);
    read_key(map, "system_stats_interval_sec", t.system_stats_interval_sec);
    read_key(map, "ws_log_max_entries", t.ws_log_max_entries);
    read_key(map, "ws_log_max_body_chars", t.ws_log_max_body_chars);
  });
}

// An empty id is accepted here; resolve_wallet_id() is the step that falls back to the file in the
// data directory.
WalletConfig parse_wallet_config(const YAML::Node& node) {
  return read_section<WalletConfig>(node, [](const YAML::Node& map, WalletConfig& w) {
    read_key(map, "wallet_id", w.wallet_id);
  });
}

// Without the key the record keeps the built-in text, which effective_password() turns into an
// empty string. An empty password in the file ends the same way, so in both cases the admin
// commands stay refused unless the environment sets one.
AdminConfig parse_admin_config(const YAML::Node& node) {
  return read_section<AdminConfig>(node, [](const YAML::Node& map, AdminConfig& a) {
    read_key(map, "password", a.password);
  });
}

SystemConfig parse_system_config(const YAML::Node& node) {
  return read_section<SystemConfig>(node, [](const YAML::Node& map, SystemConfig& s) {
    read_key(map, "enforcement_enabled", s.enforcement_enabled);
    read_key(map, "enforcement_mode", s.enforcement_mode);
    // Has to follow the reading of both keys, because an empty mode is derived from the flag: true
    // gives "enforce", false gives "warn", and "off" is never derived. A mode that is not empty is
    // kept even where it contradicts the flag; apply_system_env() settles that for "enforce" and
    // "off". When the section is no mapping this step does not run, and the record's own default
    // mode stands.
    if (s.enforcement_mode.empty()) {
      s.enforcement_mode = s.enforcement_enabled ? "enforce" : "warn";
    }
    read_key(map, "refresh_interval_sec", s.refresh_interval_sec);
    read_key(map, "settings_path", s.settings_path);
    read_key(map, "system_state_path", s.system_state_path);
    read_key(map, "blocklist_path", s.blocklist_path);
    read_key(map, "expected_settings_hash", s.expected_settings_hash);
  });
}

// Each key read here can be overridden by the environment afterwards. The node id matters beyond
// this section, as it also serves storage_sync when that has none.
HeartbeatConfig parse_heartbeat_config(const YAML::Node& node) {
  return read_section<HeartbeatConfig>(node, [](const YAML::Node& map, HeartbeatConfig& h) {
    read_key(map, "enabled", h.enabled);
    read_key(map, "interval_seconds", h.interval_seconds);
    read_key(map, "node_id", h.node_id);
    read_key(map, "node_type", h.node_type);
    read_key(map, "node_wallet_id", h.node_wallet_id);
    read_key(map, "owner_wallet_id", h.owner_wallet_id);
    read_key(map, "base_url", h.base_url);
    read_key(map, "signing_mode", h.signing_mode);
    read_key(map, "node_key_path", h.node_key_path);
    read_key(map, "node_key_passphrase_file", h.node_key_passphrase_file);
  });
}

StorageSyncConfig parse_storage_sync_config(const YAML::Node& node) {
  return read_section<StorageSyncConfig>(node, [](const YAML::Node& map, StorageSyncConfig& s) {
    read_key(map, "enabled", s.enabled);
    read_key(map, "cluster_id", s.cluster_id);
    read_key(map, "node_id", s.node_id);
    read_key(map, "peer_auth_token", s.peer_auth_token);
    // The map is const, so looking up an absent group inserts nothing and gives a node that the
    // group parsers treat as missing. Each assignment replaces the whole group, so a partly
    // written one is completed from the defaults of its own record type.
    s.peers = parse_peers(map["peers"]);
    s.quorum = parse_quorum_group(map["quorum"]);
    s.lease = parse_lease_group(map["lease"]);
    s.outbox_pusher = parse_outbox_pusher_group(map["outbox_pusher"]);
    s.read = parse_read_group(map["read"]);
  });
}

// The role is stored as plain text without a check; a text other than "standby" or "draining"
// counts as active. An empty writer_lock_path is valid here, because the start-up code fills it in
// after loading.
RuntimeConfig parse_runtime_config(const YAML::Node& node) {
  return read_section<RuntimeConfig>(node, [](const YAML::Node& map, RuntimeConfig& r) {
    read_key(map, "slot", r.slot);
    read_key(map, "slot_role", r.slot_role);
    read_key(map, "writer_lock_path", r.writer_lock_path);
  });
}

}  // namespace qel
