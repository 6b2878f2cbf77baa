#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::app {

// Chooses the I/O thread of each new connection. A connection's every
// completion runs on the thread it is placed on, so a light client placed
// beside a connection that streams megabytes waits for that thread's turn
// on a core. New connections therefore go, in turn, to the threads that were
// busy (on a core or waiting for one) at most kBusyShare of the time since
// the last look, and in turn to all of them only when every one was busier.
// Looks are taken when a connection is placed, at most every kLookEvery.
//
// Threads: next() from any thread (one lock, held only inside it).
class ConnectionPlacement {
 public:
  using Clock = std::chrono::steady_clock;

  // The test seam: the time, and how long thread `index` has been busy so
  // far (nullopt when it cannot be read: that thread counts as not busy).
  struct Probes {
    std::function<Clock::time_point()> now;
    std::function<std::optional<std::chrono::nanoseconds>(std::size_t index)> busy_time;
  };

  static constexpr double kBusyShare = 0.5;
  static constexpr auto kLookEvery = std::chrono::milliseconds(250);

  // At least one thread.
  ConnectionPlacement(std::size_t threads, Probes probes);

  // The index of the thread for the next connection.
  std::size_t next() EXCLUDES(mutex_);

 private:
  void look(Clock::time_point now) REQUIRES(mutex_);

  const std::size_t threads_;
  const Probes probes_;
  telemetry::Mutex mutex_;
  std::size_t turn_ GUARDED_BY(mutex_) = 0;
  std::optional<Clock::time_point> looked_at_ GUARDED_BY(mutex_);
  std::vector<std::optional<std::chrono::nanoseconds>> busy_at_look_ GUARDED_BY(mutex_);
  std::vector<bool> busy_ GUARDED_BY(mutex_);
};

}  // namespace qel::app
