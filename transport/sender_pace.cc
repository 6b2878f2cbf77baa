#include "transport/sender_pace.h"

#include <algorithm>

namespace qel::transport {

namespace {

double seconds(SenderPace::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double capacity(std::uint64_t floor) {
  return static_cast<double>(floor) * seconds(SenderPace::kWindow);
}

}  // namespace

std::uint64_t SenderPace::floor_for(std::uint64_t filled, Clock::duration deadline) {
  const double within = seconds(deadline);
  const auto holding_pace =
      within > 0 ? static_cast<std::uint64_t>(static_cast<double>(filled) / within) : 0;
  return std::max(kMinPace, holding_pace);
}

void SenderPace::restart(Clock::time_point now, std::uint64_t floor) {
  level_ = capacity(floor);
  updated_ = now;
  quiet_ = false;
  quiet_since_ = now + kWindow;
}

void SenderPace::brought(std::uint64_t bytes, Clock::time_point now, std::uint64_t floor) {
  const double pace = static_cast<double>(floor);
  const double drained = pace * seconds(now - updated_);
  if (!quiet_ && drained >= level_) {
    quiet_ = true;
    quiet_since_ = updated_ + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(level_ / pace));
  }
  level_ = std::min(capacity(floor), std::max(0.0, level_ - drained) + static_cast<double>(bytes));
  updated_ = now;
  // Quiet until the bucket is half full again: stray bytes do not count.
  if (quiet_ && level_ < capacity(floor) / 2) return;
  quiet_ = false;
  quiet_since_ = now + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(level_ / pace));
}

}  // namespace qel::transport
