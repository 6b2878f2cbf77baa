/*
 * Measures how fast a message arrives on a clock that stops while the message is held. Each
 * arrival is booked into a ring of half-second bins indexed by that clock, and read sums the bins
 * still in the window. A restart begins each message; hold and release, or a final complete, stop
 * and resume the clock. All state sits behind one mutex, and the private helpers expect it locked.
 */
#include "transport/sender_pace.h"

#include <algorithm>

#include "telemetry/mutex_lock.h"

namespace qel::transport {

void SenderPace::restart(Clock::time_point now) {
  telemetry::MutexLock lock(mutex_);
  started_ = now;
  held_for_ = {};
  holding_ = false;
  whole_ = false;
  brought_ = 0;
  bytes_.fill(0);
  // No real bin is numbered -1, so pace_over skips a slot until brought has claimed it.
  bin_.fill(-1);
}

void SenderPace::brought(std::uint64_t bytes, Clock::time_point now) {
  telemetry::MutexLock lock(mutex_);
  brought_ += bytes;
  const Clock::duration own = own_time(now);
  const std::int64_t bin = own / kBin;
  const auto slot = static_cast<std::size_t>(bin % kBins);
  // Twelve slots are reused in turn: at 7.2 s of own time the bin is 14 and the slot 2, which may
  // still carry bin 2's bytes, so they are dropped before counting.
  if (bin_[slot] != bin) {
    bin_[slot] = bin;
    bytes_[slot] = 0;
  }
  bytes_[slot] += bytes;
}

void SenderPace::hold(Clock::time_point now) {
  telemetry::MutexLock lock(mutex_);
  // A repeated hold keeps the first start, or the time already waited would count as the sender's
  // own.
  if (holding_) return;
  holding_ = true;
  held_since_ = now;
}

void SenderPace::complete(Clock::time_point now) {
  {
    telemetry::MutexLock lock(mutex_);
    whole_ = true;
  }
  // hold locks mutex_ itself, so the block above has to let go first. With whole_ already set, a
  // release slipping in between cannot restart the clock.
  hold(now);
}

void SenderPace::release(Clock::time_point now) {
  telemetry::MutexLock lock(mutex_);
  if (!holding_ || whole_) return;
  holding_ = false;
  held_for_ += std::max(Clock::duration{}, now - held_since_);
}

SenderPace::Reading SenderPace::read(Clock::time_point now) const {
  telemetry::MutexLock lock(mutex_);
  const Clock::duration own = own_time(now);
  Reading reading;
  reading.brought = brought_;
  reading.pace = pace_over(kBins, own);
  reading.held_back = held_back(now);
  reading.own = own;
  reading.held = holding_;
  reading.whole = whole_;
  return reading;
}

double SenderPace::pace_over(std::int64_t bins, Clock::duration own) const {
  const std::int64_t last = own / kBin;
  // At 7.2 s of own time with 12 bins, last is 14 and first is 3, so the span below is 7.2 - 1.5 =
  // 5.7 s.
  const std::int64_t first = std::max<std::int64_t>(0, last - bins + 1);
  std::uint64_t bytes = 0;
  for (std::size_t slot = 0; slot < bytes_.size(); ++slot) {
    if (bin_[slot] >= first && bin_[slot] <= last) bytes += bytes_[slot];
  }
  // Over the span, or the message's own time while it is younger; a bin's
  // worth at least, so its first bytes read as no rush of pace.
  const Clock::duration span = std::max<Clock::duration>(own - first * kBin, kBin);
  return static_cast<double>(bytes) / std::chrono::duration<double>(span).count();
}

SenderPace::Clock::duration SenderPace::held_back(Clock::time_point now) const {
  const Clock::duration now_held =
      holding_ ? std::max(Clock::duration{}, now - held_since_) : Clock::duration{};
  return held_for_ + now_held;
}

SenderPace::Clock::duration SenderPace::own_time(Clock::time_point now) const {
  return std::max(Clock::duration{}, now - started_ - held_back(now));
}

}  // namespace qel::transport
