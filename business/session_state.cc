/*
 * Looks up, retires and ages out the streams of one connection, doing each step under the state's
 * mutex. A retired read batch id goes from the live map to the remembered ids within one lock, so
 * no lookup can fall between the two. Pruning drops map entries by age, and a stream that someone
 * else still points to lives on.
 */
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
  // Tested before multiplying, since signed overflow is undefined: 9223372036 seconds still fits,
  // and one more gives kMax.
  if (max_age_seconds > kMax / kNanosPerSecond) return std::chrono::nanoseconds(kMax);
  if (max_age_seconds < kMin / kNanosPerSecond) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(max_age_seconds * kNanosPerSecond);
}


template <typename Map>
void erase_older_than(Map& streams, Clock::time_point now, std::chrono::nanoseconds limit) {
  for (auto it = streams.begin(); it != streams.end();) {
    if (it->second && now - it->second->created_at > limit) {
      // erase returns the next entry, so only the other branch advances the iterator.
      it = streams.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool SessionState::read_batch_id_used(const std::string& batch_id) {
  telemetry::MutexLock lock(mutex);
  return read_batches.count(batch_id) != 0 || finished_read_batches.contains(batch_id);
}

void SessionState::retire_read_batch(const std::shared_ptr<ReadBatchStream>& stream) {
  telemetry::MutexLock lock(mutex);
  const auto found = read_batches.find(stream->batch_id);
  // Comparing the pointer as well as the id keeps a late call for an old record from retiring a
  // newer batch under the same id.
  if (found == read_batches.end() || found->second != stream) return;
  read_batches.erase(found);
  finished_read_batches.insert(stream->batch_id);
}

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
