#pragma once

// The single-block handlers wired as the node wires them, in one process: a
// real router, a real block store in a temporary directory, a real relay
// client aimed at the in-process relay double, and recording sessions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "business/basic_handlers.h"
#include "business/message_router.h"
#include "business/rw_handlers.h"
#include "business/session_state.h"
#include "relay/relay_client.h"
#include "storage/block_store.h"
#include "system/storage_enforcement_state.h"
#include "telemetry/metrics_collector.h"
#include "tests/business/handler_config.h"
#include "tests/business/io_loop.h"
#include "tests/business/recording_session.h"
#include "tests/storage/temp_dir.h"
#include "tests/support/relay_double.h"
#include "tests/support/test_certificates.h"
#include "transport/limits_config.h"

namespace qel::business::test {

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_handler_environment(relay_, dir_, config_), "");
    config_.wallet.wallet_id = "node-wallet";
  }

  void TearDown() override {
    // Replies are all in; stop the threads before the objects they use go.
    workers_guard_.reset();
    workers_.stop();
    if (workers_thread_.joinable()) workers_thread_.join();
    loop_.stop();
    pool_.join();
  }

  // Runs the workers (the node's work pool) on a thread of their own.
  void run_workers() {
    workers_thread_ = std::thread([this] { workers_.run(); });
  }

  // Builds the store, the relay client and both handler objects from the
  // configuration as the test left it; the workers run unless
  // `hold_workers`.
  void start(std::uint32_t store_queue_max = 4096, bool hold_workers = false) {
    if (!hold_workers && !workers_thread_.joinable()) run_workers();
    store_ = std::make_unique<storage::BlockStore>(loop_.io, pool_, config_.storage,
                                                   store_queue_max, nullptr, false, 0, nullptr,
                                                   store_ops_);
    store_->recover_journal();
    store_->run_start_up_scans();
    relay::RelayClientSeams seams;
    seams.retry_delay = [](std::uint32_t) { return std::chrono::milliseconds(1); };
    relay_client_ =
        std::make_unique<relay::RelayClient>(loop_.io, config_.relay, nullptr, nullptr, seams);
    rw_ = std::make_unique<RwHandlers>(loop_.io, config_.storage, config_.storage_sync,
                                       config_.system, config_.heartbeat, config_.wallet,
                                       *relay_client_, *store_, &metrics_, enforcement_,
                                       workers_.get_executor());
    basic_ = std::make_unique<BasicHandlers>(loop_.io, config_.relay, config_.storage,
                                             config_.system, config_.wallet, *relay_client_,
                                             *store_, runtime_control_, enforcement_);
    // Every connection of a test draws on one budget, as the requests of a
    // single connection would.
    state_ = std::make_shared<SessionState>(
        "fixture", "127.0.0.1",
        std::make_shared<SessionBudget>(budget_limits_, NodeBudgets{node_buffer_, nullptr}));
    const SessionStateLookup lookup = [this](const std::string&) { return state_; };
    rw_->register_all(router_, lookup);
    basic_->register_all(router_, lookup);
  }

  // A fresh connection whose strand runs on the loop, as a node's do: the
  // store's answers to its reads and writes are taken there.
  RecordingSession connection() { return RecordingSession(boost::asio::make_strand(loop_.io)); }

  // Dispatches one request on a fresh connection and returns its one reply.
  nlohmann::json call(const nlohmann::json& request) {
    RecordingSession recorder = connection();
    router_.dispatch(recorder.session(), request.dump());
    return recorder.wait_reply();
  }

  qel::test::RelayDouble& relay() { return *relay_; }

  storage::test::TempDir dir_;  // declared first: removed last
  std::unique_ptr<qel::test::RelayDouble> relay_;
  HandlerConfig config_;
  boost::asio::thread_pool pool_{2};
  IoLoop loop_;
  // Work too long for a connection's thread; run by run_workers.
  boost::asio::io_context workers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workers_guard_ =
      boost::asio::make_work_guard(workers_);
  std::thread workers_thread_;
  telemetry::MetricsCollector metrics_;
  std::shared_ptr<system::StorageEnforcementState> enforcement_;
  system::RuntimeControl* runtime_control_ = nullptr;
  storage::FileOps store_ops_ = storage::FileOps::posix();  // the store's, set before start()
  std::unique_ptr<storage::BlockStore> store_;
  std::unique_ptr<relay::RelayClient> relay_client_;
  std::unique_ptr<RwHandlers> rw_;
  std::unique_ptr<BasicHandlers> basic_;
  // Tests shrink these before start().
  SessionBudgetLimits budget_limits_;
  std::shared_ptr<ClientBufferBudget> node_buffer_ =
      std::make_shared<ClientBufferBudget>(std::uint64_t{1} << 30);
  std::shared_ptr<SessionState> state_;
  MessageRouter router_;
};

}  // namespace qel::business::test
