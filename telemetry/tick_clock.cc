/*
 * Supplies the real clock: wall time in whole Unix seconds, and timer waits capped at half of what
 * the steady clock can represent.
 */
#include "telemetry/tick_clock.h"

namespace qel::telemetry {

TickClock system_tick_clock() {
  return TickClock{
      [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
      },
      [](std::int64_t seconds) -> std::chrono::steady_clock::duration {
        // Half the clock's range keeps now() + wait from overflowing.
        constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::duration::max()) /
                              2;
        // Compared in whole seconds, before the return converts to the clock's finer unit, where a
        // huge value would overflow.
        return std::chrono::seconds(seconds) > kMax ? kMax : std::chrono::seconds(seconds);
      }};
}

}  // namespace qel::telemetry
