#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "relay/relay_client.h"
#include "telemetry/json_writer.h"
#include "telemetry/metrics_collector.h"
#include "tests/relay/relay_test_loop.h"
#include "tests/support/relay_double.h"

namespace qel::test {

// A relay client aimed at an in-process relay double, with real metrics and
// a real JSON Lines writer, and retry waits shortened but recorded.
class RelayClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_options_.approve_all = true;
    relay_ = std::make_unique<RelayDouble>(relay_options_);
    ASSERT_EQ(relay_->start(), "");
    config_ = relay_config_for(relay_->url(), dir_);
    writer_ = std::make_unique<telemetry::JsonWriter>(dir_.file("telemetry"), 1000, 10, 1,
                                                      nullptr);
    writer_->start();
    seams_.retry_delay = [this](std::uint32_t attempt) {
      std::lock_guard lock(mutex_);
      retry_attempts_.push_back(attempt);
      return std::chrono::milliseconds(1);
    };
  }

  // As in the node: the I/O threads stop before the client goes, and the
  // I/O context outlives it.
  void TearDown() override { loop_.stop(); }

  relay::RelayClient& client() {
    if (!client_) {
      client_ = std::make_unique<relay::RelayClient>(loop_.io, config_, &metrics_, writer_.get(),
                                                     seams_);
    }
    return *client_;
  }

  std::vector<std::uint32_t> retry_attempts() {
    std::lock_guard lock(mutex_);
    return retry_attempts_;
  }

  // The "relay_requests" records written so far (stops the writer).
  std::vector<nlohmann::json> relay_records() {
    writer_->stop();
    std::vector<nlohmann::json> records;
    std::ifstream in(dir_.file("telemetry/relay_requests.jsonl"));
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
  }

  relay::RelayResult call(const std::function<void(relay::RelayCallback)>& start) {
    ResultWaiter waiter;
    start(waiter.callback());
    return waiter.get();
  }

  // A clock a test may read deadlines on (seams_.steady_now = clock_.seam()):
  // declared first, it outlives the client and the threads that read it.
  PinnedClock clock_;
  TempDir dir_;
  RelayDoubleOptions relay_options_;
  std::unique_ptr<RelayDouble> relay_;
  RelayConfig config_;
  relay::RelayClientSeams seams_;
  telemetry::MetricsCollector metrics_;
  std::unique_ptr<telemetry::JsonWriter> writer_;
  ClientLoop loop_;
  std::unique_ptr<relay::RelayClient> client_;
  std::mutex mutex_;
  std::vector<std::uint32_t> retry_attempts_;
};

}  // namespace qel::test
