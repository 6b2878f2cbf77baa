/*
 * Turns a run of unanswered calls into an end time that the open test compares with the clock, so
 * closing needs no timer or step of its own.
 */
#include "relay/circuit_breaker.h"

#include "telemetry/mutex_lock.h"

namespace qel::relay {

CircuitBreaker::CircuitBreaker(std::uint32_t failures_to_open, std::uint32_t open_ms,
                               Clock now)
    : threshold_(failures_to_open == 0 ? 1 : failures_to_open),
      open_time_(open_ms == 0 ? 1 : open_ms),
      now_(std::move(now)) {}

bool CircuitBreaker::is_open() const {
  const auto now = now_();
  telemetry::MutexLock lock(mutex_);
  return now < open_until_;
}

void CircuitBreaker::record(bool answered) {
  const auto now = now_();
  telemetry::MutexLock lock(mutex_);
  if (answered) {
    // Only the count is cleared: an answer that arrives during an open period does not end that
    // period early.
    consecutive_failures_ = 0;
    return;
  }
  if (++consecutive_failures_ >= threshold_) {
    open_until_ = now + open_time_;
    consecutive_failures_ = 0;
  }
}

}  // namespace qel::relay
