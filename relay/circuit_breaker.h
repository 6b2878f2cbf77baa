#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::relay {

// Counts pooled sends that got no HTTP answer. After `failures_to_open` of
// them in a row it opens for `open_ms`; while open, calls skip the pool.
// There is no probe: it closes when the time has passed. Safe from any
// thread (one mutex, never held while calling out).
class CircuitBreaker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // 0 for either setting acts as 1.
  CircuitBreaker(std::uint32_t failures_to_open, std::uint32_t open_ms, Clock now);

  // True while the clock is before the end of the open period.
  bool is_open() const EXCLUDES(mutex_);

  // answered: any HTTP answer, whatever its status, resets the count.
  // Not answered: counts; reaching the threshold opens the breaker and
  // restarts the count.
  void record(bool answered) EXCLUDES(mutex_);

 private:
  // Set at construction.
  const std::uint32_t threshold_;
  const std::chrono::milliseconds open_time_;
  const Clock now_;

  mutable telemetry::Mutex mutex_;
  std::uint32_t consecutive_failures_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point open_until_ GUARDED_BY(mutex_) {};
};

}  // namespace qel::relay
