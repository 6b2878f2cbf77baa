#pragma once

#include <chrono>
#include <cstdint>

namespace qel::transport {

// Whether the sender of a message being received brings amounts that
// matter, and since when it has not: one that sends a few bytes now and
// then reads as quiet as one that sends nothing, while one that only just
// paused after a useful pace does not.
//
// The pace is a bucket of bytes that drains at a floor pace and holds at
// most kWindow of it: a sender is quiet from the moment its bucket runs
// empty until it fills it half again. A message starts with a full bucket
// (its grace), and so does the end of a wait of the node's own.
//
// Plain value; its owner calls it on one thread.
class SenderPace {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr auto kWindow = std::chrono::seconds(1);
  // The least pace that counts, bytes per second.
  static constexpr std::uint64_t kMinPace = 240;

  // The floor pace for a message of which `filled` bytes came, due whole
  // within `deadline`: at least kMinPace, and at least the pace that brings
  // what it holds within its deadline.
  static std::uint64_t floor_for(std::uint64_t filled, Clock::duration deadline);

  // A fresh start: a new message, or a wait of the node's own ended.
  void restart(Clock::time_point now, std::uint64_t floor);
  // `bytes` came at `now`; `floor` as floor_for gives it for now.
  void brought(std::uint64_t bytes, Clock::time_point now, std::uint64_t floor);
  // When the sender went quiet: a time past `now` (when its bucket will
  // run empty) while it brings a useful pace.
  Clock::time_point quiet_since() const { return quiet_since_; }

 private:
  double level_ = 0;  // bytes in the bucket at updated_
  Clock::time_point updated_{};
  Clock::time_point quiet_since_{};
  bool quiet_ = false;
};

}  // namespace qel::transport
