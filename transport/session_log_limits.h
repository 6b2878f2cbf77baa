#pragma once

#include <cstdint>
#include <memory>

#include "telemetry/line_rate_limiter.h"

namespace qel::transport {

// The standard-error lines of WebSocket sessions that a client can cause at
// will, one limiter per topic shared by every session of the process (see
// telemetry::LineRateLimiter). Made once at start-up and handed to each
// session; a null limiter writes its lines uncapped. Any thread.
struct SessionLogLimits {
  // Closes of every code and why ("..., closing <code>"), and the read,
  // write and accept failures that end a connection.
  std::shared_ptr<telemetry::LineRateLimiter> closes;
  // "answer deadline (limit=...): <n> replies cut, closing <code>".
  std::shared_ptr<telemetry::LineRateLimiter> answer_deadlines;
  // Connections dropped past a deadline: write, pong and message timeouts.
  std::shared_ptr<telemetry::LineRateLimiter> timeouts;

  static constexpr std::uint32_t kLinesPerSecond = 10;

  // The node's limiters, each topic at kLinesPerSecond.
  static SessionLogLimits make() {
    return {std::make_shared<telemetry::LineRateLimiter>("ws_session closes", kLinesPerSecond),
            std::make_shared<telemetry::LineRateLimiter>("ws_session answer deadlines",
                                                         kLinesPerSecond),
            std::make_shared<telemetry::LineRateLimiter>("ws_session timeouts",
                                                         kLinesPerSecond)};
  }
};

}  // namespace qel::transport
