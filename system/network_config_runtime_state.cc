/*
 * Holds the accepted configuration and lets it move forward only. apply_settings() and advance()
 * first refuse malformed arguments without locking, then take the mutex, ask accepts_locked() and
 * store the result before letting go, so no other update can slip in between the test and the
 * store. snapshot() copies all fields under the same mutex.
 */
#include "system/network_config_runtime_state.h"

#include "telemetry/mutex_lock.h"

namespace qel::system {

// With epoch 5, hash "a" and cursor 10 stored, (5, "a", 10) passes as a harmless repeat, (5, "b",
// 12) fails on the hash, and (6, "b", 9) fails on the cursor despite its newer epoch. Before the
// first acceptance there is nothing to compare with, so every candidate passes.
bool NetworkConfigRuntimeState::accepts_locked(std::int64_t epoch, const std::string& hash,
                                               std::int64_t cursor) const {
  if (!initialised_) return true;
  if (epoch < settings_.config_epoch) return false;
  if (epoch == settings_.config_epoch && hash != settings_.config_hash) return false;
  return cursor >= event_cursor_;
}

bool NetworkConfigRuntimeState::apply_settings(const SystemSettings& settings,
                                               std::int64_t event_cursor,
                                               const std::string& certificate_id,
                                               bool require_certificate) {
  if (settings.config_epoch < 0 || settings.config_hash.empty() || event_cursor < 0) {
    return false;
  }
  if (require_certificate && certificate_id.empty()) return false;

  telemetry::MutexLock lock(mutex_);
  if (!accepts_locked(settings.config_epoch, settings.config_hash, event_cursor)) return false;
  settings_ = settings;
  // Must follow the whole-record copy above, which would otherwise overwrite the certificate given
  // by the caller.
  if (!certificate_id.empty()) settings_.certificate_id = certificate_id;
  event_cursor_ = event_cursor;
  initialised_ = true;
  return true;
}

bool NetworkConfigRuntimeState::advance(std::int64_t config_epoch, const std::string& config_hash,
                                        std::int64_t event_cursor,
                                        const std::string& certificate_id) {
  if (config_epoch < 0 || config_hash.empty() || event_cursor < 0 || certificate_id.empty()) {
    return false;
  }

  telemetry::MutexLock lock(mutex_);
  if (!accepts_locked(config_epoch, config_hash, event_cursor)) return false;
  settings_.settings_revision = config_epoch;
  settings_.config_epoch = config_epoch;
  settings_.settings_hash = config_hash;
  settings_.config_hash = config_hash;
  settings_.certificate_id = certificate_id;
  event_cursor_ = event_cursor;
  initialised_ = true;
  return true;
}

NetworkConfigSnapshot NetworkConfigRuntimeState::snapshot() const {
  telemetry::MutexLock lock(mutex_);
  return NetworkConfigSnapshot{settings_, event_cursor_, initialised_};
}

}  // namespace qel::system
