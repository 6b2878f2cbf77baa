#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::transport {

// The pace at which the sender of a message being received brings it: the
// bytes it brought over the last kWindow of its own time, a window long
// enough that an honest pause of a few seconds leaves most of its pace. Its
// own time stands still while the node holds it back (hold .. release) and
// once the message is whole (complete), so the node's waits never count
// against it; anything else that keeps its bytes from coming (its own unread
// replies included) does.
//
// Its owner feeds it on one thread; read() from any.
class SenderPace {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr auto kWindow = std::chrono::seconds(6);
  // The least pace that counts, bytes per second.
  static constexpr std::uint64_t kMinPace = 240;

  struct Reading {
    std::uint64_t brought = 0;  // the message's bytes so far
    double pace = 0;            // bytes per second over the window
    // The time the node held it back, all told.
    Clock::duration held_back{};
    // The message's own time so far (held back time not counted).
    Clock::duration own{};
    // The node holds it back now, or the message is whole.
    bool held = false;
    bool whole = false;
  };

  // A new message, its first bytes to come.
  void restart(Clock::time_point now) EXCLUDES(mutex_);
  void brought(std::uint64_t bytes, Clock::time_point now) EXCLUDES(mutex_);
  // The node holds the sender back from `now` until release.
  void hold(Clock::time_point now) EXCLUDES(mutex_);
  void release(Clock::time_point now) EXCLUDES(mutex_);
  // The message came whole: its sender owes nothing more; held until the
  // next restart.
  void complete(Clock::time_point now) EXCLUDES(mutex_);

  Reading read(Clock::time_point now) const EXCLUDES(mutex_);

 private:
  static constexpr auto kBin = std::chrono::milliseconds(500);
  static constexpr std::int64_t kBins = kWindow / kBin;
  // Bytes per second over the last `bins` bins of own time.
  double pace_over(std::int64_t bins, Clock::duration own) const REQUIRES(mutex_);

  // The sender's own time since the message started.
  Clock::duration own_time(Clock::time_point now) const REQUIRES(mutex_);
  Clock::duration held_back(Clock::time_point now) const REQUIRES(mutex_);

  mutable telemetry::Mutex mutex_;
  Clock::time_point started_ GUARDED_BY(mutex_){};
  Clock::duration held_for_ GUARDED_BY(mutex_){};
  Clock::time_point held_since_ GUARDED_BY(mutex_){};
  bool holding_ GUARDED_BY(mutex_) = false;
  bool whole_ GUARDED_BY(mutex_) = false;
  std::uint64_t brought_ GUARDED_BY(mutex_) = 0;
  // Bytes per bin of own time, each bin tagged with its number.
  std::array<std::uint64_t, kBins> bytes_ GUARDED_BY(mutex_){};
  std::array<std::int64_t, kBins> bin_ GUARDED_BY(mutex_){};
};

}  // namespace qel::transport
