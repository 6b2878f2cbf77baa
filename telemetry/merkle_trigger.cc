/*
 * Picks, from two flags and the time, whether a rebuild is due and for which reason. decide()
 * tests the two deadlines that schedule_next() moves, so the caller has to report each finished
 * run; otherwise a periodic run that is due stays due on the next call.
 */
#include "telemetry/merkle_trigger.h"

namespace qel::storage {

std::string merkle_trigger_name(MerkleTriggerReason reason) {
  switch (reason) {
    case MerkleTriggerReason::activation:
      return "activation";
    case MerkleTriggerReason::invalidation:
      return "invalidation";
    case MerkleTriggerReason::periodic:
      return "periodic";
    default:
      return "none";
  }
}

MerkleTrigger::MerkleTrigger(std::int64_t period_sec, std::int64_t retry_sec)
    : period_sec_(period_sec), retry_sec_(retry_sec) {}

MerkleTriggerReason MerkleTrigger::decide(bool enabled, bool dirty, Clock::time_point now) {
  if (!enabled) {
    was_enabled_ = false;
    retry_not_before_ = Clock::time_point::min();
    return MerkleTriggerReason::none;
  }
  const bool was_enabled = was_enabled_;
  was_enabled_ = true;
  if (now < retry_not_before_) return MerkleTriggerReason::none;
  if (!was_enabled) return MerkleTriggerReason::activation;
  if (dirty) return MerkleTriggerReason::invalidation;
  // The deadline starts at the clock's minimum, so when the first activation fails, the next
  // attempt after the retry delay is reported as periodic, or as invalidation if dirty is set.
  if (now >= next_periodic_) return MerkleTriggerReason::periodic;
  return MerkleTriggerReason::none;
}

void MerkleTrigger::schedule_next(Clock::time_point now, bool ok) {
  if (ok) {
    next_periodic_ = now + std::chrono::seconds(period_sec_);
    retry_not_before_ = Clock::time_point::min();
  } else {
    retry_not_before_ = now + std::chrono::seconds(retry_sec_);
  }
}

}  // namespace qel::storage
