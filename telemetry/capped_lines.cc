/*
 * Hands each line to the limiter of its topic, which is made on the topic's first line and found
 * again after that. The mutex covers the map lookup alone, so one topic's write holds up no other
 * topic's lookup.
 */
#include "telemetry/capped_lines.h"

#include "telemetry/mutex_lock.h"

namespace qel::telemetry {

CappedLines::CappedLines(LineRateLimiter::Hooks hooks, std::uint32_t lines_per_second)
    : hooks_(std::move(hooks)), lines_per_second_(lines_per_second) {}

void CappedLines::write(std::string_view topic, std::string_view line) {
  limiter(topic).write(line);
}

LineRateLimiter& CappedLines::limiter(std::string_view topic) {
  MutexLock lock(mutex_);
  auto it = limiters_.find(topic);
  if (it == limiters_.end()) {
    it = limiters_
             .emplace(std::string(topic),
                      std::make_unique<LineRateLimiter>(std::string(topic), lines_per_second_,
                                                        hooks_))
             .first;
  }
  return *it->second;
}

CappedLines& capped_stderr() {
  // Built on the first call; threads that call meanwhile wait until it is complete.
  static CappedLines lines;
  return lines;
}

void write_capped_stderr_line(std::string_view topic, std::string_view line) {
  capped_stderr().write(topic, line);
}

}  // namespace qel::telemetry
