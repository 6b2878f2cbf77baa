#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "relay/tls_client_setup.h"
#include "tests/support/test_certificates.h"

namespace qel::test {

// An I/O context run by two threads, as the node runs its own.
class ClientLoop {
 public:
  ClientLoop() : work_(boost::asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~ClientLoop() {
    work_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A verifying TLS client context that trusts the throw-away test CA.
inline boost::asio::ssl::context trusting_client_context(
    const TestCertificates& certificates = loopback_certificates()) {
  auto context = relay::make_tls_client_context("", false);
  context.add_certificate_authority(boost::asio::buffer(certificates.ca_pem));
  return context;
}

// Waits for a future the test expects to be ready soon; a hang fails the
// test instead of blocking the suite.
template <typename T>
T wait_for(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("timed out waiting for a callback");
  }
  return future.get();
}

}  // namespace qel::test
