#pragma once

#include <cstdint>
#include <string>

#include "system/system_settings.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::system {

// A consistent copy of the accepted configuration.
struct NetworkConfigSnapshot {
  SystemSettings settings;
  std::int64_t event_cursor = 0;
  bool initialised = false;
};

// The network configuration the node has accepted, with its position in the
// relay's stream of configuration events. Updates are accepted only in order:
// once initialised, the epoch and the cursor never go back and the hash
// changes only with a greater epoch. Thread-safe: every call takes the one
// mutex, and each test-and-update happens in one critical section.
class NetworkConfigRuntimeState {
 public:
  NetworkConfigRuntimeState() = default;
  NetworkConfigRuntimeState(const NetworkConfigRuntimeState&) = delete;
  NetworkConfigRuntimeState& operator=(const NetworkConfigRuntimeState&) = delete;

  // Offers a whole settings record at `event_cursor`. Refused (false) when
  // its epoch or the cursor is negative, its config hash is empty, or
  // `require_certificate` is set and `certificate_id` is empty; otherwise
  // judged by the ordering rule. On acceptance every field is replaced; a
  // non-empty `certificate_id` overrides the settings' own.
  bool apply_settings(const SystemSettings& settings, std::int64_t event_cursor,
                      const std::string& certificate_id, bool require_certificate) EXCLUDES(mutex_);

  // Offers only a configuration identity and cursor (an adopted event).
  // Refused when the epoch or cursor is negative or the hash or certificate
  // is empty, or by the ordering rule. On acceptance revision and epoch both
  // become `config_epoch`, both hashes `config_hash`; source, effective_at and
  // the fees stay.
  bool advance(std::int64_t config_epoch, const std::string& config_hash,
               std::int64_t event_cursor, const std::string& certificate_id) EXCLUDES(mutex_);

  NetworkConfigSnapshot snapshot() const EXCLUDES(mutex_);

 private:
  // True when a candidate may replace what is stored.
  bool accepts_locked(std::int64_t epoch, const std::string& hash,
                      std::int64_t cursor) const REQUIRES(mutex_);

  mutable telemetry::Mutex mutex_;
  SystemSettings settings_ GUARDED_BY(mutex_);
  std::int64_t event_cursor_ GUARDED_BY(mutex_) = 0;
  bool initialised_ GUARDED_BY(mutex_) = false;
};

}  // namespace qel::system
