/*
 * Carries a shutdown through a chain of handlers on one I/O context, each step starting the next
 * so that no thread sleeps between them. A signal runs the first two actions, one timer measures
 * the delay and then paces the polls for closed connections, and the last step stops everything.
 * The wait for a signal must be in place before the signals are unblocked, or one held since
 * start-up would take its default action and kill the process.
 */
#include "app/signal_drain.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>

namespace qel::app {
namespace {

// now + delay, saturating at the clock's largest time point.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds delay) {
  const auto now = std::chrono::steady_clock::now();
  const auto max = std::chrono::steady_clock::time_point::max();
  // Compares before adding, because now + delay could overflow the clock's signed count. A delay
  // of nanoseconds::max() gives time_point::max(), a deadline that is never reached.
  if (delay > max - now) return max;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
}

void call(const std::function<void()>& action) {
  if (action) action();
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalDrain::SignalDrain(boost::asio::io_context& io, DrainActions actions, std::ostream& out,
                         std::chrono::nanoseconds drain_delay,
                         std::chrono::nanoseconds close_wait)
    : io_(io),
      actions_(std::move(actions)),
      out_(out),
      drain_delay_(drain_delay),
      close_wait_(close_wait),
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
  // Returns before touching a member, since the object may already be gone when a cancelled wait
  // reports its error.
  if (ec) return;  // the set was cancelled or destroyed
  out_ << "\nСигнал " << signal_number << ", drain..." << std::endl;
  call(actions_.begin_drain);
  call(actions_.stop_accepting);
  drain_timer_.expires_at(deadline_after(drain_delay_));
  drain_timer_.async_wait([this](const boost::system::error_code&) { close_connections(); });
}

void SignalDrain::close_connections() {
  call(actions_.close_connections);
  close_deadline_ = deadline_after(close_wait_);
  wait_for_connections();
}

void SignalDrain::wait_for_connections() {
  const bool closed = !actions_.connections_closed || actions_.connections_closed();
  // With the default six seconds and a 10 ms pause, this gives up after at most about 600 checks;
  // a close wait of zero stops at the first.
  if (closed || std::chrono::steady_clock::now() >= close_deadline_) return stop_servers();
  drain_timer_.expires_after(std::chrono::milliseconds(10));
  drain_timer_.async_wait([this](const boost::system::error_code&) { wait_for_connections(); });
}

void SignalDrain::stop_servers() {
  call(actions_.stop_http);
  // Only asks the context's threads to return: this handler, running on one of them, still goes on
  // to stop the pools.
  io_.stop();
  call(actions_.stop_pools);
}

}  // namespace qel::app
