/*
 * Finds the configuration's path, fills in the wallet id and lock path after loading, and copies
 * sections for the periodic jobs; the copy must follow completion, or it would carry the wallet id
 * as loaded.
 */
#include "app/entry_settings.h"

#include <cstdlib>
#include <filesystem>

namespace qel::app {

std::string configuration_path(int argc, const char* const* argv, const EnvLookup& env) {
  // An empty argv[1] still wins, unlike an empty variable.
  if (argc > 1 && argv[1] != nullptr) return argv[1];
  // A given `env` replaces getenv entirely: null from it leads to the default path, not to the
  // process's environment.
  const char* value = env ? env("QEL_STORAGE_CONFIG") : std::getenv("QEL_STORAGE_CONFIG");
  if (value != nullptr && value[0] != '\0') return value;
  return kDefaultConfigPath;
}

std::string default_writer_lock_path(const std::string& data_dir) {
  // operator/ adds no separator after one that is already there.
  return (std::filesystem::path(data_dir) / "runtime" / "active-writer.lock").string();
}

void complete_settings(Config& config) {
  config.wallet.wallet_id =
      resolve_wallet_id(config.wallet.wallet_id, config.storage.data_dir);
  if (config.runtime.writer_lock_path.empty()) {
    config.runtime.writer_lock_path = default_writer_lock_path(config.storage.data_dir);
  }
}

system::BackgroundJobSettings background_job_settings(const Config& config) {
  system::BackgroundJobSettings settings;
  settings.domain = config.domain;
  settings.wallet = config.wallet;
  settings.system = config.system;
  settings.heartbeat = config.heartbeat;
  settings.storage = config.storage;
  settings.telemetry = config.telemetry;
  return settings;
}

}  // namespace qel::app
