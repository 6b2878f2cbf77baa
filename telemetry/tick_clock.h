#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::telemetry {

// Time seams of the periodic telemetry jobs; defaults are the system clock
// and real seconds. Tests shrink the waits and fix the wall clock.
struct TickClock {
  std::function<std::int64_t()> unix_now;  // whole Unix seconds
  // How long a timer waits for a delay of `seconds` (saturating).
  std::function<std::chrono::steady_clock::duration(std::int64_t seconds)> wait_for;
};

TickClock system_tick_clock();

}  // namespace qel::telemetry
