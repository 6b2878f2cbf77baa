#pragma once

// The write-batch handler wired as the node wires it, in one process: a real
// block store in a temporary directory, a real relay client aimed at the
// in-process relay double, one connection's SessionState and a recording
// session. Chunk frames go straight to handle_chunk, as the binary dispatch
// hands them over.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "business/session_state.h"
#include "business/write_batch_handler.h"
#include "business/write_batch_staging.h"
#include "protocol/base64.h"
#include "relay/relay_client.h"
#include "storage/block_store.h"
#include "tests/business/handler_config.h"
#include "tests/business/io_loop.h"
#include "tests/business/recording_session.h"
#include "tests/storage/temp_dir.h"
#include "tests/support/relay_double.h"
#include "tests/support/test_certificates.h"

namespace qel::business::test {

inline const std::string kBatchSignature = "c2lnbmF0dXJl-_";

// One "requests" entry of a binary batch.
inline nlohmann::json binary_entry(const std::string& item_id, const std::string& block_id,
                                   std::uint64_t bytes) {
  return {{"request_id", item_id}, {"block_id", block_id},       {"nonce_id", "n-" + item_id},
          {"signature", kBatchSignature}, {"auth_kind", "block_sig"}, {"bytes", bytes}};
}

// One "requests" entry of a JSON base64 batch.
inline nlohmann::json json_entry(const std::string& item_id, const std::string& block_id,
                                 const std::string& body) {
  return {{"request_id", item_id},
          {"block_id", block_id},
          {"nonce_id", "n-" + item_id},
          {"signature", kBatchSignature},
          {"auth", {{"kind", "block_sig"}}},
          {"data_b64", protocol::base64_encode(std::vector<std::uint8_t>(body.begin(), body.end()))}};
}

inline nlohmann::json batch_request(const std::string& batch_id, const std::string& transfer,
                                    nlohmann::json entries) {
  nlohmann::json request = {{"action", "write_batch"},
                            {"protocol", "v3"},
                            {"batch_id", batch_id},
                            {"requests", std::move(entries)}};
  if (!transfer.empty()) request["transfer"] = transfer;
  return request;
}

class WriteBatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_handler_environment(relay_, dir_, config_), "");
  }

  void TearDown() override {
    loop_.stop();
    pool_.join();
  }

  // Builds the store, relay client, handler and the connection's state
  // from the configuration as the test left it.
  void start(SessionBudgetLimits limits = {}, NodeBudgets node = {}) {
    store_ = std::make_unique<storage::BlockStore>(loop_.io, pool_, config_.storage, 4096,
                                                   nullptr, false, 0, nullptr);
    store_->recover_journal();
    store_->run_start_up_scans();
    relay::RelayClientSeams seams;
    seams.retry_delay = [](std::uint32_t) { return std::chrono::milliseconds(1); };
    relay_client_ =
        std::make_unique<relay::RelayClient>(loop_.io, config_.relay, nullptr, nullptr, seams);
    handler_ = std::make_unique<WriteBatchHandler>(
        loop_.io, config_.storage, config_.limits, config_.relay, config_.system,
        config_.storage_sync, "test-node", *relay_client_, *store_, enforcement_);
    state_ = std::make_shared<SessionState>("5e551011", "127.0.0.1:4000",
                                            std::make_shared<SessionBudget>(limits, std::move(node)));
  }

  // Sends one request and waits for the connection's next reply.
  nlohmann::json call(const nlohmann::json& request) {
    const std::size_t before = session_.texts().size();
    if (request.value("action", "") == "write_batch_finish") {
      handler_->handle_write_batch_finish(session_.request(), request, state_);
    } else {
      handler_->handle_write_batch(session_.request(), request, state_);
    }
    return session_.wait_replies(before + 1).back();
  }

  nlohmann::json finish(const std::string& batch_id) {
    return call({{"action", "write_batch_finish"}, {"protocol", "v3"}, {"batch_id", batch_id}});
  }

  // Hands one "QELW" frame to the handler; returns the number of replies it
  // sent (frames that are taken in get none).
  std::size_t chunk(const std::string& batch_id, const std::string& item_id,
                    std::uint64_t offset, const std::string& bytes) {
    protocol::ChunkFrame frame;
    frame.kind = protocol::FrameKind::WriteChunk;
    frame.batch_id = batch_id;
    frame.item_id = item_id;
    frame.offset = offset;
    frame.data_len = static_cast<std::uint32_t>(bytes.size());
    const std::size_t before = session_.texts().size();
    handler_->handle_chunk(session_.request(), state_, frame,
                           reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return session_.texts().size() - before;
  }

  nlohmann::json last_reply() { return session_.replies().back(); }

  // Batch directories under the staging root.
  std::vector<std::filesystem::path> staging_dirs() const {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(
             WriteBatchStaging::root(config_.storage.data_dir), ec)) {
      dirs.push_back(entry.path());
    }
    return dirs;
  }

  // Waits (up to 10 s) for the last owner of every batch to let its
  // staging go (after the final reply, the store's callbacks still hold it).
  bool wait_staging_cleared() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!staging_dirs().empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The block's body on disk, or "" when it does not exist.
  std::string stored_body(const std::string& block_id) {
    const storage::ReadResult read = store_->do_read(block_id);
    return read.ok ? std::string(read.data.begin(), read.data.end()) : std::string();
  }

  qel::test::RelayDouble& relay() { return *relay_; }

  storage::test::TempDir dir_;  // declared first: removed last
  std::unique_ptr<qel::test::RelayDouble> relay_;
  HandlerConfig config_;
  boost::asio::thread_pool pool_{2};
  IoLoop loop_;
  std::shared_ptr<system::StorageEnforcementState> enforcement_;
  std::unique_ptr<storage::BlockStore> store_;
  std::unique_ptr<relay::RelayClient> relay_client_;
  std::unique_ptr<WriteBatchHandler> handler_;
  std::shared_ptr<SessionState> state_;
  RecordingSession session_;
};

}  // namespace qel::business::test
