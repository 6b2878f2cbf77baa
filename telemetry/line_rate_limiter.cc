/*
 * Counts lines in one-second windows and withholds those past the cap. Window state changes only
 * under the mutex, where the count owed from earlier is also taken out. The hook then receives
 * that count, if any, before the line itself.
 */
#include "telemetry/line_rate_limiter.h"

#include "telemetry/log_line.h"
#include "telemetry/mutex_lock.h"

namespace qel::telemetry {

LineRateLimiter::LineRateLimiter(std::string topic, std::uint32_t lines_per_second)
    : LineRateLimiter(std::move(topic), lines_per_second, Hooks{}) {}

LineRateLimiter::LineRateLimiter(std::string topic, std::uint32_t lines_per_second, Hooks hooks)
    : topic_(std::move(topic)), lines_per_second_(lines_per_second), hooks_([&hooks] {
        if (!hooks.write) hooks.write = [](std::string_view line) { write_stderr_line(line); };
        return std::move(hooks);
      }()) {}

void LineRateLimiter::write(std::string_view line) {
  std::uint64_t report = 0;
  {
    MutexLock lock(mutex_);
    const auto now = hooks_.now();
    // A window opens at a line's arrival: with a cap of 2, five lines leave suppressed_ at 3 for
    // the next window's first line.
    if (!window_open_ || now - window_start_ >= std::chrono::seconds(1)) {
      window_open_ = true;
      window_start_ = now;
      written_in_window_ = 0;
      report = suppressed_;
      suppressed_ = 0;
    }
    if (written_in_window_ >= lines_per_second_) {
      ++suppressed_;
      return;
    }
    ++written_in_window_;
  }
  if (report > 0) {
    hooks_.write(topic_ + ": " + std::to_string(report) + " similar lines suppressed");
  }
  hooks_.write(line);
}

}  // namespace qel::telemetry
