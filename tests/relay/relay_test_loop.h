#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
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
  ~ClientLoop() { stop(); }

  // Joins the threads but keeps the context, so that objects bound to it
  // (a relay client's pool) can still be destroyed after this.
  void stop() {
    work_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A steady clock stopped at its construction, moved only by the test, for
// deadlines read on a clock seam. Timers still run on the real clock.
class PinnedClock {
 public:
  void advance_to(std::chrono::milliseconds since_start) { shift_ms_ = since_start.count(); }
  std::chrono::steady_clock::time_point now() const {
    return start_ + std::chrono::milliseconds(shift_ms_.load());
  }
  std::function<std::chrono::steady_clock::time_point()> seam() const {
    return [this] { return now(); };
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> shift_ms_{0};
};

// How a request taken from a queue stands against its deadline on the
// clock seam: taken before it (sent), at it or after it (answered
// "timeout" unsent).
struct QueuePopCase {
  const char* name;
  std::chrono::milliseconds from_deadline;
  bool sent;
};

inline const QueuePopCase kQueuePopCases[] = {
    {"Before", std::chrono::milliseconds(-5000), true},
    {"At", std::chrono::milliseconds(0), false},
    {"After", std::chrono::milliseconds(1), false},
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

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "relay/relay_config.h"
#include "relay/relay_result.h"

namespace qel::test {

// A fresh directory under the system temp dir, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-relay-XXXXXX").string();
    path = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::string path;
};

// A relay section aimed at `url` that trusts the throw-away CA, with no
// checkpoint unless a test sets one.
inline RelayConfig relay_config_for(const std::string& url, const TempDir& dir) {
  if (!std::filesystem::exists(dir.file("ca.pem"))) dir.write("ca.pem", loopback_certificates().ca_pem);
  RelayConfig config;
  config.url = url;
  config.ca_bundle = dir.file("ca.pem");
  config.topology_file.clear();
  return config;
}

// Collects one relay result from a callback.
class ResultWaiter {
 public:
  relay::RelayCallback callback() {
    return [this](relay::RelayResult result) { promise_.set_value(std::move(result)); };
  }
  relay::RelayResult get() {
    auto future = promise_.get_future();
    return wait_for(future);
  }

 private:
  std::promise<relay::RelayResult> promise_;
};

}  // namespace qel::test
