#pragma once

// The node's whole configuration: one plain record built once at start-up by
// load_config() from the YAML file and the environment, completed by the
// start-up code (wallet id, writer lock path) and read-only afterwards, so any
// thread may read it without a lock.
//
// Every section record has one field per key of its YAML mapping, named like
// the key; a default-constructed record holds the node's defaults. Each
// section is defined by the layer that reads it; the sections only the
// start-up code reads are defined here.

#include <cstdint>
#include <string>

#include "relay/relay_config.h"
#include "storage/storage_config.h"
#include "storage/storage_sync_config.h"
#include "system/heartbeat_config.h"
#include "system/system_config.h"
#include "system/wallet_config.h"
#include "telemetry/telemetry_config.h"
#include "transport/limits_config.h"

namespace qel {

// Mapping "threads".
struct ThreadsConfig {
  uint32_t io = 0;  // 0: automatic, see Config::io_threads()
  uint32_t file_pool = 4;
  uint32_t file_pool_queue_max = 4096;
  bool priority_worker_pools = false;
  uint32_t background_queue_max = 256;

  friend bool operator==(const ThreadsConfig&, const ThreadsConfig&) = default;
};

// The admin password of an unconfigured node. It is no credential: while
// the password is empty or still this text, the admin commands are refused.
inline constexpr const char* kBuiltInAdminPassword = "set_a_pw1";

// Mapping "admin".
struct AdminConfig {
  // Bearer token of the health port's POST commands (env
  // STORAGE_ADMIN_PASSWORD); never print it.
  std::string password = kBuiltInAdminPassword;

  // The password the admin commands accept: empty while none is set.
  std::string effective_password() const {
    return password == kBuiltInAdminPassword ? std::string() : password;
  }

  friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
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
