#pragma once

// A WebSocket listener on 127.0.0.1 (port 0) run by a few I/O threads, with
// every session given the same handlers. Shared by the transport tests and
// the benchmarks.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/eventually.h"
#include "transport/ws_listener.h"

namespace qel::test {

class WsTestServer {
 public:
  struct Setup {
    transport::WsSession::Handlers handlers{};
    transport::WsListener::AdmitCallback admit{};
    std::uint32_t write_queue_max = 1024;
    transport::WsListenerOptions options{};
    int io_threads = 2;
    // Runs right after the handlers are installed, before the handshake ends.
    std::function<void(const transport::WsSession::Pointer&)> on_open{};
    // Runs first as the server goes, while its I/O threads still run: a
    // helper that holds sessions from threads of its own lets them go here,
    // before the context whose services they use is destroyed.
    std::function<void()> before_stop{};
  };

  explicit WsTestServer(Setup setup)
      : before_stop_(std::move(setup.before_stop)), work_(boost::asio::make_work_guard(io_)) {
    auto handlers = setup.handlers;
    auto on_close = handlers.on_close;
    handlers.on_close = [this, on_close](const transport::WsSession::Pointer& session) {
      closes.fetch_add(1);
      if (on_close) on_close(session);
    };
    listener_ = std::make_shared<transport::WsListener>(
        io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
        [this, handlers, on_open = setup.on_open](const transport::WsSession::Pointer& session) {
          sessions.fetch_add(1);
          session->set_handlers(handlers);
          if (on_open) on_open(session);
        },
        setup.admit, setup.write_queue_max, setup.options);
    listener_->run();
    for (int i = 0; i < setup.io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~WsTestServer() {
    if (before_stop_) before_stop_();
    listener_->stop_accepting();
    listener_.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return listener_->local_endpoint().port(); }
  transport::WsListener& listener() { return *listener_; }
  boost::asio::io_context& io() { return io_; }

  // Waits (polling) until `predicate` holds or `timeout` passes.
  template <typename Predicate>
  static bool wait_for(Predicate predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return eventually(predicate, timeout);
  }

  std::atomic<int> sessions{0};
  std::atomic<int> closes{0};

 private:
  std::function<void()> before_stop_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<transport::WsListener> listener_;
  std::vector<std::thread> threads_;
};

}  // namespace qel::test
