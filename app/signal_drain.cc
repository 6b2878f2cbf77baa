#include "app/signal_drain.h"

#include <csignal>

namespace qel::app {
namespace {

// now + delay, saturating at the clock's largest time point.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds delay) {
  const auto now = std::chrono::steady_clock::now();
  const auto max = std::chrono::steady_clock::time_point::max();
  if (delay > max - now) return max;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
}

void call(const std::function<void()>& action) {
  if (action) action();
}

}  // namespace

SignalDrain::SignalDrain(boost::asio::io_context& io, DrainActions actions, std::ostream& out,
                         std::chrono::nanoseconds drain_delay)
    : io_(io),
      actions_(std::move(actions)),
      out_(out),
      drain_delay_(drain_delay),
      signals_(io),
      drain_timer_(io) {}

void SignalDrain::arm() {
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](const boost::system::error_code& ec, int signal_number) {
    on_signal(ec, signal_number);
  });
}

void SignalDrain::on_signal(const boost::system::error_code& ec, int signal_number) {
  if (ec) return;  // the set was cancelled or destroyed
  out_ << "\nСигнал " << signal_number << ", drain..." << std::endl;
  call(actions_.begin_drain);
  call(actions_.stop_accepting);
  drain_timer_.expires_at(deadline_after(drain_delay_));
  drain_timer_.async_wait([this](const boost::system::error_code&) { stop_servers(); });
}

void SignalDrain::stop_servers() {
  call(actions_.stop_http);
  io_.stop();
  call(actions_.stop_pools);
}

}  // namespace qel::app
