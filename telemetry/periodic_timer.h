#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "telemetry/tick_clock.h"

namespace qel::telemetry {

// Calls `tick` every interval on an I/O thread of `io`, measured from the end
// of one tick to the start of the next, so ticks never overlap. A tick that
// throws writes one stderr line "<context>: <message>" and the chain goes
// on. start(), stop() and destruction must not race a tick; the timer must
// outlive the I/O context's last run.
class PeriodicTimer {
 public:
  PeriodicTimer(boost::asio::io_context& io, std::string context, std::uint32_t interval_sec,
                TickClock clock, std::function<void()> tick);
  ~PeriodicTimer();

  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Arms the first tick one interval from now (cancelling a pending wait).
  void start();
  // No tick after this; a pending wait is cancelled.
  void stop();

 private:
  void arm();
  void on_wait(const boost::system::error_code& ec);

  // Set at construction.
  boost::asio::steady_timer timer_;
  const std::string context_;
  const std::uint32_t interval_sec_;
  const TickClock clock_;
  const std::function<void()> tick_;

  bool stopped_ = false;
};

}  // namespace qel::telemetry
