#pragma once

// The settings the entry point works out before any component exists: where
// the configuration file is, the two values it completes after loading, and
// the copy the periodic jobs read.

#include <functional>
#include <string>

#include "app/config.h"
#include "system/background_job_settings.h"

namespace qel::app {

inline constexpr const char* kDefaultConfigPath = "config/qel-storage.conf";

// Reads one environment variable; null when unset. Defaults to getenv.
using EnvLookup = std::function<const char*(const char* name)>;

// argv[1] when given (further arguments are ignored), else
// QEL_STORAGE_CONFIG when set and not empty, else kDefaultConfigPath.
std::string configuration_path(int argc, const char* const* argv,
                               const EnvLookup& env = nullptr);

// <data_dir>/runtime/active-writer.lock, joined as paths (a trailing "/" on
// the data directory gives no double separator).
std::string default_writer_lock_path(const std::string& data_dir);

// Completes a loaded configuration: the wallet id from resolve_wallet_id and
// the writer lock default when runtime.writer_lock_path is empty. May write
// the wallet id hint lines to stderr; never throws for file problems.
void complete_settings(Config& config);

// The sections the periodic jobs read, copied out of a completed
// configuration.
system::BackgroundJobSettings background_job_settings(const Config& config);

}  // namespace qel::app
