#include "business/session_state.h"
#include "telemetry/mutex_lock.h"

#include <limits>

namespace qel::business {
namespace {

using Clock = std::chrono::steady_clock;

// max_age_seconds in nanoseconds, saturated instead of overflowing.
std::chrono::nanoseconds age_limit(std::int64_t max_age_seconds) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (max_age_seconds > kMax / kNanosPerSecond) return std::chrono::nanoseconds(kMax);
  if (max_age_seconds < kMin / kNanosPerSecond) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(max_age_seconds * kNanosPerSecond);
}


template <typename Map>
void erase_older_than(Map& streams, Clock::time_point now, std::chrono::nanoseconds limit) {
  for (auto it = streams.begin(); it != streams.end();) {
    if (it->second && now - it->second->created_at > limit) {
      it = streams.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void SessionState::prune_stale(std::int64_t max_age_seconds) {
  prune_stale(max_age_seconds, Clock::now());
}

void SessionState::prune_stale(std::int64_t max_age_seconds, Clock::time_point now) {
  const std::chrono::nanoseconds limit = age_limit(max_age_seconds);
  telemetry::MutexLock lock(mutex);
  erase_older_than(write_batches, now, limit);
  erase_older_than(read_batches, now, limit);
  erase_older_than(append_streams, now, limit);
  erase_older_than(append_batches, now, limit);
}

}  // namespace qel::business
