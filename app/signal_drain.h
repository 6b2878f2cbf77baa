#pragma once

// SIGINT and SIGTERM start the node's drain; a timer stops the node a fixed
// delay later.

#include <chrono>
#include <functional>
#include <ostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qel::app {

// What the drain does to the rest of the node. Each may be empty.
struct DrainActions {
  // At the first signal, in this order.
  std::function<void()> begin_drain;     // runtime control: "draining"
  std::function<void()> stop_accepting;  // WebSocket listener
  // When the delay has passed: the HTTP listener first, then (after the I/O
  // context has been stopped) the worker pools.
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

  // `out` receives the signal line; it must outlive the object.
  SignalDrain(boost::asio::io_context& io, DrainActions actions, std::ostream& out,
              std::chrono::nanoseconds drain_delay = kDrainDelay);
  SignalDrain(const SignalDrain&) = delete;
  SignalDrain& operator=(const SignalDrain&) = delete;

  // Registers SIGINT and SIGTERM and waits for the first of them. Throws the
  // I/O library's system_error when the signals cannot be registered.
  void arm();

  // The first signal: prints "\nСигнал <n>, drain...", begins the drain,
  // stops accepting and starts the drain timer. The set is not waited on
  // again, so later signals are taken and ignored. Public for tests.
  void on_signal(const boost::system::error_code& ec, int signal_number);

  // Timer expiry, whatever the wait's outcome: stops the HTTP listener, the
  // I/O context and the pools.
  void stop_servers();

 private:
  // Set at construction.
  boost::asio::io_context& io_;
  const DrainActions actions_;
  std::ostream& out_;
  const std::chrono::nanoseconds drain_delay_;

  boost::asio::signal_set signals_;
  boost::asio::steady_timer drain_timer_;
};

}  // namespace qel::app
