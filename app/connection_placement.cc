/*
 * Spreads new connections over threads by round robin, skipping those whose busy time grew too
 * much between the last two looks. Looks happen inside next(), under its lock.
 */
#include "app/connection_placement.h"

#include <algorithm>

#include "telemetry/mutex_lock.h"

namespace qel::app {

// Zero threads becomes one, which keeps the modulo in next() valid.
ConnectionPlacement::ConnectionPlacement(std::size_t threads, Probes probes)
    : threads_(std::max<std::size_t>(threads, 1)),
      probes_(std::move(probes)),
      busy_at_look_(threads_),
      busy_(threads_, false) {}

std::size_t ConnectionPlacement::next() {
  telemetry::MutexLock lock(mutex_);
  const Clock::time_point now = probes_.now();
  if (!looked_at_ || now - *looked_at_ >= kLookEvery) look(now);
  for (std::size_t step = 0; step < threads_; ++step) {
    const std::size_t index = (turn_ + step) % threads_;
    if (!busy_[index]) {
      // May equal threads_; the modulo wraps it on the next call.
      turn_ = index + 1;
      return index;
    }
  }
  return turn_++ % threads_;
}

void ConnectionPlacement::look(Clock::time_point now) {
  // The first look has no window, so it marks no thread busy and only stores the readings.
  const auto window = looked_at_ ? now - *looked_at_ : Clock::duration::zero();
  for (std::size_t i = 0; i < threads_; ++i) {
    const std::optional<std::chrono::nanoseconds> busy = probes_.busy_time(i);
    const std::optional<std::chrono::nanoseconds> before = busy_at_look_[i];
    // Over a 250 ms window, a thread is busy above 125 ms.
    busy_[i] = busy && before && window > Clock::duration::zero() &&
               static_cast<double>((*busy - *before).count()) >
                   kBusyShare * static_cast<double>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(window)
                                        .count());
    busy_at_look_[i] = busy;
  }
  looked_at_ = now;
}

}  // namespace qel::app
