/*
 * Builds the node's configuration by layering the defaults of each section record, the YAML file
 * and the environment, where the later source wins. The section parsers supply the first two
 * layers; load_config and its helpers add the third by passing the current field value as the
 * fallback, so an unset variable changes nothing. Fill-in rules then replace certain empty or zero
 * values. An unreadable document or a missing relay URL ends the load with an exception, whereas
 * an environment number that cannot be used just keeps the configured one.
 */
#include "app/config.h"

#include <stdexcept>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "app/config_env.h"
#include "app/config_relay_urls.h"
#include "app/config_sections.h"

namespace qel {
namespace {

// A file that cannot be opened and a syntax error both arrive as YAML::Exception, so either one
// becomes a runtime_error that names the path. Conversion errors arise later, when keys are read,
// and are not wrapped here.
YAML::Node load_document(const std::string& path) {
  try {
    return YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("Ошибка загрузки конфига " + path + ": " + e.what());
  }
}

void apply_storage_env(StorageConfig& s) {
  s.append_fast_path = env_bool("STORAGE_APPEND_FAST_PATH", s.append_fast_path);
  s.group_fsync = env_bool("STORAGE_GROUP_FSYNC", s.group_fsync);
  // Unlike other numbers, 0 is taken here and then means the default window.
  s.group_fsync_window_ms =
      env_uint_or_zero("STORAGE_GROUP_FSYNC_WINDOW_MS", s.group_fsync_window_ms);
  // This also catches a 0 from the file, so the finished record never holds a zero window: 0 in
  // the file with the variable unset gives 10, and the variable set to 25 gives 25.
  if (s.group_fsync_window_ms == 0) s.group_fsync_window_ms = 10;
  s.incremental_inventory =
      env_bool("STORAGE_INCREMENTAL_INVENTORY", s.incremental_inventory);
  s.metadata_index = env_bool("STORAGE_METADATA_INDEX", s.metadata_index);
  s.hash_cache = env_bool("STORAGE_HASH_CACHE", s.hash_cache);
  s.true_append_fast_path =
      env_bool("STORAGE_TRUE_APPEND_FAST_PATH", s.true_append_fast_path);
  s.streaming_read_fast_path =
      env_bool("STORAGE_STREAMING_READ_FAST_PATH", s.streaming_read_fast_path);
  s.streaming_write_fast_path =
      env_bool("STORAGE_STREAMING_WRITE_FAST_PATH", s.streaming_write_fast_path);
  s.relay_batch_validate =
      env_bool("STORAGE_RELAY_BATCH_VALIDATE", s.relay_batch_validate);
}

void apply_system_env(SystemConfig& s) {
  s.enforcement_mode = env_string("STORAGE_SYSTEM_ENFORCEMENT_MODE", s.enforcement_mode);
  s.refresh_interval_sec =
      env_uint("STORAGE_SYSTEM_CACHE_TTL_SECONDS", s.refresh_interval_sec);
  s.expected_settings_hash =
      env_string("STORAGE_EXPECT_SETTINGS_HASH", s.expected_settings_hash);
  // Only these two exact texts decide the flag, and they win over an enforcement_enabled key that
  // disagrees. Any other mode, "warn" for example, leaves the flag as configured. The test has to
  // follow the mode's override so that a mode from the environment counts too.
  if (s.enforcement_mode == "enforce") s.enforcement_enabled = true;
  if (s.enforcement_mode == "off") s.enforcement_enabled = false;
  // env_uint() never passes on a 0 from the variable, so a zero here was already in the record.
  if (s.refresh_interval_sec == 0) s.refresh_interval_sec = 60;
}

void apply_heartbeat_env(HeartbeatConfig& h) {
  h.enabled = env_bool("STORAGE_HEARTBEAT_ENABLED", h.enabled);
  h.interval_seconds = env_uint("STORAGE_HEARTBEAT_INTERVAL_SECONDS", h.interval_seconds);
  h.node_id = env_string("STORAGE_NODE_ID", h.node_id);
  h.node_type = env_string("STORAGE_NODE_TYPE", h.node_type);
  h.node_wallet_id = env_string("STORAGE_NODE_WALLET_ID", h.node_wallet_id);
  h.owner_wallet_id = env_string("STORAGE_OWNER_WALLET_ID", h.owner_wallet_id);
  h.base_url = env_string("STORAGE_NODE_BASE_URL", h.base_url);
  h.signing_mode = env_string("STORAGE_HEARTBEAT_SIGNING_MODE", h.signing_mode);
  h.node_key_path = env_string("STORAGE_NODE_KEY_PATH", h.node_key_path);
  h.node_key_passphrase_file =
      env_string("STORAGE_NODE_KEY_PASSPHRASE_FILE", h.node_key_passphrase_file);
  // An interval of 0 or an empty type in the file is accepted by the parser and replaced only
  // here, after the variables had their chance.
  if (h.interval_seconds == 0) h.interval_seconds = 300;
  if (h.node_type.empty()) h.node_type = "storage";
}

// Needs the heartbeat record with its overrides applied, because its node id is the last fallback.
// With no id in storage_sync or its variable, STORAGE_NODE_ID=n1 makes n1 the sync node id as
// well; if that is missing too, the id stays empty. The peer list has no override and comes from
// the file alone.
void apply_storage_sync_env(StorageSyncConfig& s, const HeartbeatConfig& heartbeat) {
  s.enabled = env_bool("VELMO_STORAGE_SYNC_ENABLED", s.enabled);
  s.cluster_id = env_string("VELMO_STORAGE_CLUSTER_ID", s.cluster_id);
  s.node_id = env_string("VELMO_STORAGE_NODE_ID", s.node_id);
  if (s.node_id.empty()) s.node_id = heartbeat.node_id;
  s.peer_auth_token = env_string("VELMO_STORAGE_PEER_AUTH_TOKEN", s.peer_auth_token);
  s.quorum.strict_enabled =
      env_bool("VELMO_STORAGE_STRICT_QUORUM_ENABLED", s.quorum.strict_enabled);
  s.quorum.allow_degraded_async =
      env_bool("VELMO_STORAGE_ALLOW_DEGRADED_ASYNC", s.quorum.allow_degraded_async);
  s.quorum.write_timeout_ms =
      env_uint("VELMO_STORAGE_STRICT_WRITE_TIMEOUT_MS", s.quorum.write_timeout_ms);
  s.quorum.minimum_cluster_nodes =
      env_uint("VELMO_STORAGE_MINIMUM_CLUSTER_NODES", s.quorum.minimum_cluster_nodes);
  s.lease.enabled = env_bool("VELMO_STORAGE_LEASE_ENABLED", s.lease.enabled);
  s.outbox_pusher.enabled =
      env_bool("VELMO_STORAGE_OUTBOX_PUSHER_ENABLED", s.outbox_pusher.enabled);
}

}  // namespace

// The first nonzero value wins, so the result is never 0: 8 configured gives 8 on any machine, 0
// configured with 16 hardware threads gives 16, and 0 with 0 gives 2.
uint32_t io_thread_count(uint32_t configured, unsigned hardware_threads) {
  if (configured != 0) return configured;
  if (hardware_threads != 0) return hardware_threads;
  return 2;
}

uint32_t Config::io_threads() const {
  return io_thread_count(threads.io, std::thread::hardware_concurrency());
}

// Sections are read in a fixed order, each followed by its environment
// overrides: later rules (topology file, storage_sync node id) depend on
// values that earlier steps have already completed.
Config load_config(const std::string& path) {
  const YAML::Node root = load_document(path);
  // An empty file loads as a null node, which is no mapping, so it is rejected here and does not
  // yield a configuration made of defaults.
  if (!is_yaml_mapping(root)) {
    throw std::runtime_error("Конфиг " + path + " должен быть YAML-маппингом");
  }

  Config c;
  c.domain = yaml_get(root, "domain", c.domain);
  c.ws_port = yaml_get(root, "ws_port", c.ws_port);
  c.ws_bind = yaml_get(root, "ws_bind", c.ws_bind);
  // Covers an empty address written in the file. The override below cannot make it empty again,
  // since env_string() ignores an empty variable.
  if (c.ws_bind.empty()) c.ws_bind = "127.0.0.1";
  c.health_port = yaml_get(root, "health_port", c.health_port);
  c.health_bind = yaml_get(root, "health_bind", c.health_bind);
  c.ws_port = env_port("STORAGE_WS_PORT", c.ws_port);
  c.ws_bind = env_string("STORAGE_WS_BIND", c.ws_bind);
  c.health_port = env_port("STORAGE_HEALTH_PORT", c.health_port);
  c.health_bind = env_string("STORAGE_HEALTH_BIND", c.health_bind);

  c.relay = parse_relay_config(root["relay"]);
  c.relay.url = env_string("STORAGE_RELAY_API_BASE_URL", c.relay.url);
  // Tested after the override, so a file without a relay URL is fine as long as the variable
  // supplies one.
  if (c.relay.url.empty()) {
    throw std::runtime_error("relay.url или STORAGE_RELAY_API_BASE_URL обязателен");
  }
  c.relay.http_pool_enabled = env_bool("STORAGE_RELAY_HTTP_POOL", c.relay.http_pool_enabled);
  // Has to follow the override of relay.url: candidates are compared with the final primary, and
  // an earlier call could keep one that repeats it.
  parse_relay_candidates(root["relay_candidates"], c.relay);

  c.storage = parse_storage_config(root["storage"]);
  // Before the defaults that are made from the data directory.
  c.storage.blocks_dir = env_string("STORAGE_BLOCKS_DIR", c.storage.blocks_dir);
  c.storage.data_dir = env_string("STORAGE_DATA_DIR", c.storage.data_dir);
  // A path from the file is kept; only an empty one is derived. With the data directory /srv/qel
  // it becomes /srv/qel/sync/relay-registry-topology.json, and the variable read next can still
  // replace it.
  if (c.relay.topology_file.empty()) {
    c.relay.topology_file = c.storage.data_dir + "/sync/relay-registry-topology.json";
  }
  c.relay.topology_file = env_string("VELMO_STORAGE_RELAY_TOPOLOGY_FILE", c.relay.topology_file);
  c.relay.topology_max_age_seconds = env_uint(
      "VELMO_STORAGE_RELAY_TOPOLOGY_MAX_AGE_SECONDS", c.relay.topology_max_age_seconds);
  apply_storage_env(c.storage);

  c.runtime = parse_runtime_config(root["runtime"]);
  c.runtime.slot = env_string("VELMO_STORAGE_SLOT", c.runtime.slot);
  c.runtime.slot_role = env_string("VELMO_STORAGE_SLOT_ROLE", c.runtime.slot_role);
  c.runtime.writer_lock_path =
      env_string("VELMO_STORAGE_WRITER_LOCK_PATH", c.runtime.writer_lock_path);

  // An io value of 0 stays in the record and is resolved by io_threads() at each call.
  c.threads = parse_threads_config(root["threads"]);
  c.threads.priority_worker_pools =
      env_bool("STORAGE_PRIORITY_WORKER_POOLS", c.threads.priority_worker_pools);
  c.threads.background_queue_max =
      env_uint("STORAGE_BACKGROUND_QUEUE_MAX", c.threads.background_queue_max);

  c.limits = parse_limits_config(root["limits"]);
  c.limits.binary_chunks_preferred =
      env_bool("STORAGE_BINARY_CHUNKS_PREFERRED", c.limits.binary_chunks_preferred);
  // For the two connection limits a 0 from the environment is stored as a value of its own; for
  // the timeouts below, env_uint() treats it as not set.
  c.limits.http_max_connections =
      env_uint_or_zero("STORAGE_HTTP_MAX_CONNECTIONS", c.limits.http_max_connections);
  c.limits.http_max_connections_per_ip = env_uint_or_zero(
      "STORAGE_HTTP_MAX_CONNECTIONS_PER_IP", c.limits.http_max_connections_per_ip);
  c.limits.http_request_timeout_ms =
      env_uint("STORAGE_HTTP_REQUEST_TIMEOUT_MS", c.limits.http_request_timeout_ms);
  c.limits.http_idle_timeout_ms =
      env_uint("STORAGE_HTTP_IDLE_TIMEOUT_MS", c.limits.http_idle_timeout_ms);
  // A deadline of 0 would close every connection at once.
  if (c.limits.http_request_timeout_ms == 0) {
    // A fresh record supplies the default, so the number is kept in one place, the definition of
    // LimitsConfig.
    c.limits.http_request_timeout_ms = LimitsConfig{}.http_request_timeout_ms;
  }
  if (c.limits.http_idle_timeout_ms == 0) {
    c.limits.http_idle_timeout_ms = LimitsConfig{}.http_idle_timeout_ms;
  }
  // The WebSocket deadlines have no variables, so these checks concern the file's values only.
  if (c.limits.ws_message_timeout_ms == 0) {
    c.limits.ws_message_timeout_ms = LimitsConfig{}.ws_message_timeout_ms;
  }
  if (c.limits.ws_pong_timeout_ms == 0) {
    c.limits.ws_pong_timeout_ms = LimitsConfig{}.ws_pong_timeout_ms;
  }
  if (c.limits.ws_write_timeout_ms == 0) {
    c.limits.ws_write_timeout_ms = LimitsConfig{}.ws_write_timeout_ms;
  }

  c.telemetry = parse_telemetry_config(root["telemetry"]);
  c.telemetry.json_dir = env_string("STORAGE_TELEMETRY_JSON_DIR", c.telemetry.json_dir);
  // The streams stay with the store the operator configured.
  if (c.telemetry.json_dir.empty()) c.telemetry.json_dir = c.storage.data_dir + "/telemetry";
  c.wallet = parse_wallet_config(root["wallet"]);
  c.admin = parse_admin_config(root["admin"]);
  c.admin.password = env_string("STORAGE_ADMIN_PASSWORD", c.admin.password);

  c.system = parse_system_config(root["system"]);
  apply_system_env(c.system);

  c.heartbeat = parse_heartbeat_config(root["heartbeat"]);
  apply_heartbeat_env(c.heartbeat);

  c.storage_sync = parse_storage_sync_config(root["storage_sync"]);
  apply_storage_sync_env(c.storage_sync, c.heartbeat);
  return c;
}

}  // namespace qel
