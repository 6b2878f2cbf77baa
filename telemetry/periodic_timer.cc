#include "telemetry/periodic_timer.h"

#include <exception>

#include "telemetry/log_line.h"

namespace qel::telemetry {

PeriodicTimer::PeriodicTimer(boost::asio::io_context& io, std::string context,
                             std::uint32_t interval_sec, TickClock clock,
                             std::function<void()> tick)
    : timer_(io),
      context_(std::move(context)),
      interval_sec_(interval_sec),
      clock_(std::move(clock)),
      tick_(std::move(tick)) {}

PeriodicTimer::~PeriodicTimer() { timer_.cancel(); }

void PeriodicTimer::start() {
  stopped_ = false;
  arm();
}

void PeriodicTimer::stop() {
  stopped_ = true;
  timer_.cancel();
}

void PeriodicTimer::arm() {
  timer_.expires_after(clock_.wait_for(interval_sec_));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait may complete after destruction: touch nothing then.
    if (ec) return;
    on_wait(ec);
  });
}

void PeriodicTimer::on_wait(const boost::system::error_code& ec) {
  if (ec || stopped_) return;
  // One bad tick (a provider that throws, a full disk) must not end the
  // chain for the rest of the process's life.
  try {
    tick_();
  } catch (const std::exception& e) {
    write_stderr_line(context_ + ": " + e.what());
  } catch (...) {
    write_stderr_line(context_ + ": unknown exception");
  }
  arm();
}

}  // namespace qel::telemetry
