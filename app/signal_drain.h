#pragma once

// SIGINT and SIGTERM start the node's drain; a fixed delay later the open
// connections are closed once answered, and the node stops when they have
// ended (or a while after).

#include <chrono>
#include <functional>
#include <ostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qel::app {

// SIGINT and SIGTERM held (blocked) in the calling thread and every thread
// it starts from then on: called first thing in the process, so a signal
// during start-up waits for the drain's handler instead of killing the
// process half-started.
void hold_stop_signals();
// Lets them in again on the calling thread (threads started later inherit
// it); one held meanwhile is delivered now. Call after SignalDrain::arm().
void release_stop_signals();

// What the drain does to the rest of the node. Each may be empty.
struct DrainActions {
  // At the first signal, in this order.
  std::function<void()> begin_drain;     // runtime control: a final drain
  std::function<void()> stop_accepting;  // WebSocket listener
  // When the delay has passed: every open connection is asked to close
  // once the requests it took are answered; the stop waits until
  // connections_closed holds (checked every few milliseconds), or the
  // close wait has passed.
  std::function<void()> close_connections;
  std::function<bool()> connections_closed;  // empty: none to wait for
  // Then the HTTP listener first, then (after the I/O context has been
  // stopped) the worker pools.
  std::function<void()> stop_http;
  std::function<void()> stop_pools;
};

// Owns the signal set and the drain timer. Handlers run on an I/O thread of
// `io` and refer to this object by address: arm() once before the I/O
// threads start, keep the object until the I/O context has stopped running,
// and destroy it before the I/O context.
class SignalDrain {
 public:
  static constexpr std::chrono::nanoseconds kDrainDelay = std::chrono::seconds(5);
  // A connection's answers take up to five seconds; its close handshake
  // gets one more.
  static constexpr std::chrono::nanoseconds kCloseWait = std::chrono::seconds(6);

  // `out` receives the signal line; it must outlive the object.
  SignalDrain(boost::asio::io_context& io, DrainActions actions, std::ostream& out,
              std::chrono::nanoseconds drain_delay = kDrainDelay,
              std::chrono::nanoseconds close_wait = kCloseWait);
  SignalDrain(const SignalDrain&) = delete;
  SignalDrain& operator=(const SignalDrain&) = delete;

  // Registers SIGINT and SIGTERM and waits for the first of them. Throws the
  // I/O library's system_error when the signals cannot be registered.
  void arm();

  // The first signal: prints "\nСигнал <n>, drain...", begins the drain,
  // stops accepting and starts the drain timer. The set is not waited on
  // again, so later signals are taken and ignored. Public for tests.
  void on_signal(const boost::system::error_code& ec, int signal_number);

  // Drain timer expiry, whatever the wait's outcome: closes the connections
  // and waits for them to end.
  void close_connections();
  // Stops the HTTP listener, the I/O context and the pools.
  void stop_servers();

 private:
  // Set at construction.
  boost::asio::io_context& io_;
  const DrainActions actions_;
  std::ostream& out_;
  const std::chrono::nanoseconds drain_delay_;
  const std::chrono::nanoseconds close_wait_;

  boost::asio::signal_set signals_;
  boost::asio::steady_timer drain_timer_;
  std::chrono::steady_clock::time_point close_deadline_{};

  void wait_for_connections();
};

}  // namespace qel::app
