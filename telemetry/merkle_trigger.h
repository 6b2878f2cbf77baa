#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qel::storage {

enum class MerkleTriggerReason { none = 0, activation = 1, invalidation = 2, periodic = 3 };

// "activation", "invalidation", "periodic"; "none" for anything else.
std::string merkle_trigger_name(MerkleTriggerReason reason);

// Decides when the merkle cache is rebuilt: on becoming the active writer,
// when the marker asks for it, `period_sec` after a success, and never
// within `retry_sec` after a failure. Used by one thread; no lock.
class MerkleTrigger {
 public:
  using Clock = std::chrono::steady_clock;

  MerkleTrigger(std::int64_t period_sec, std::int64_t retry_sec);

  // Not enabled: forgets that it was enabled and any retry delay, returns
  // none. Enabled: none within a retry delay, else activation on the first
  // enabled call, else invalidation when dirty, else periodic when due.
  MerkleTriggerReason decide(bool enabled, bool dirty, Clock::time_point now);

  // After a run: success schedules the next periodic run from `now` and
  // clears the retry delay; failure starts the retry delay and keeps the
  // periodic time (a failed periodic run comes back after the delay).
  void schedule_next(Clock::time_point now, bool ok);

 private:
  const std::int64_t period_sec_;
  const std::int64_t retry_sec_;
  bool was_enabled_ = false;
  Clock::time_point next_periodic_ = Clock::time_point::min();
  Clock::time_point retry_not_before_ = Clock::time_point::min();
};

}  // namespace qel::storage
