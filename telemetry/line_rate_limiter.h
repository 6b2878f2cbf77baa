#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {

// Caps a kind of log line that clients can cause at will (one per stray
// frame, say) at `lines_per_second` lines in each second. Lines over the cap
// are only counted; the first line let through after such a second is
// preceded by one line "<topic>: <n> similar lines suppressed", so the count
// is written at most once a second. Callable from any thread.
class LineRateLimiter {
 public:
  struct Hooks {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // Receives whole lines without their end of line; defaults to
    // write_stderr_line.
    std::function<void(std::string_view line)> write;
  };

  LineRateLimiter(std::string topic, std::uint32_t lines_per_second);
  LineRateLimiter(std::string topic, std::uint32_t lines_per_second, Hooks hooks);
  LineRateLimiter(const LineRateLimiter&) = delete;
  LineRateLimiter& operator=(const LineRateLimiter&) = delete;

  // Writes `line` unless this second's cap is reached, then it is counted.
  // The write hook is called outside the lock.
  void write(std::string_view line) EXCLUDES(mutex_);

 private:
  // Set at construction.
  const std::string topic_;
  const std::uint32_t lines_per_second_;
  const Hooks hooks_;

  Mutex mutex_;
  std::chrono::steady_clock::time_point window_start_ GUARDED_BY(mutex_);
  bool window_open_ GUARDED_BY(mutex_) = false;
  std::uint32_t written_in_window_ GUARDED_BY(mutex_) = 0;
  std::uint64_t suppressed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qel::telemetry
