#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/line_rate_limiter.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {

// Lines that a client, a peer or a repeating fault can cause as often as it
// likes, each topic capped on its own by a LineRateLimiter: kLinesPerSecond
// lines a second, then one "<topic>: <n> similar lines suppressed" line
// before the next line let through. Every writer of a topic shares its cap,
// whichever connection or thread it runs for. Callable from any thread.
class CappedLines {
 public:
  static constexpr std::uint32_t kLinesPerSecond = 10;

  explicit CappedLines(LineRateLimiter::Hooks hooks = {},
                       std::uint32_t lines_per_second = kLinesPerSecond);
  CappedLines(const CappedLines&) = delete;
  CappedLines& operator=(const CappedLines&) = delete;

  // Writes `line` under `topic`'s cap. `topic` is a fixed text of the code,
  // never one a client chose: each topic keeps its limiter for the set's
  // life.
  void write(std::string_view topic, std::string_view line) EXCLUDES(mutex_);

 private:
  LineRateLimiter& limiter(std::string_view topic) EXCLUDES(mutex_);

  // Set at construction.
  const LineRateLimiter::Hooks hooks_;
  const std::uint32_t lines_per_second_;

  Mutex mutex_;
  // Limiters never move or go away once made, so one is used outside the lock.
  std::map<std::string, std::unique_ptr<LineRateLimiter>, std::less<>> limiters_
      GUARDED_BY(mutex_);
};

// The process's caps for standard error: one stream, so one set of caps
// for every part of the node.
CappedLines& capped_stderr();

// capped_stderr().write(topic, line).
void write_capped_stderr_line(std::string_view topic, std::string_view line);

}  // namespace qel::telemetry
