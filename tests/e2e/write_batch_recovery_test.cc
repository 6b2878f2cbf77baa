// Write batches that end the hard way: the finish timer against the relay
// validation and against the commit (made deterministic by the relay
// double's delays), a kill -9 in mid-batch, and a standby that shares the
// active node's data directory.

#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/batch_client.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

// With a relay read timeout of 2000 ms and no retries the finish timer runs
// 7000 ms (plus the strict quorum's write timeout when that is on). Five
// item-by-item validations that the double holds 1500 ms each take 7500 ms.
constexpr std::uint32_t kHeldAnswers = 5;
constexpr std::uint32_t kHoldMs = 1500;

std::map<std::string, std::string> slow_relay_settings() {
  return {{"relay.read_timeout_ms", "2000"},
          {"relay.max_retries", "0"},
          {"storage.streaming_write_fast_path", "true"}};
}

std::string block_of(std::size_t index) {
  char id[17];
  std::snprintf(id, sizeof id, "00000000000001%02zx", index);
  return id;
}

std::string body_of(std::size_t index) { return "body of item " + std::to_string(index); }

class WriteBatchRecovery : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> settings) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
  }

  // Opens a staged batch of `items` items and sends every body.
  void open_and_fill(const std::string& batch_id, std::size_t items) {
    json entries = json::array();
    for (std::size_t i = 0; i < items; ++i) {
      entries.push_back(binary_entry("item-" + std::to_string(i), block_of(i), body_of(i).size()));
    }
    ASSERT_EQ(client_.call(write_batch(batch_id, "binary_chunks", entries))["action"],
              "write_batch_ready");
    for (std::size_t i = 0; i < items; ++i) {
      client_.chunk(batch_id, "item-" + std::to_string(i), 0, body_of(i));
    }
  }

  // The double holds the first validations, then answers at once.
  void hold_validations() {
    ScriptedAnswer held = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
    held.delay_ms = kHoldMs;
    ASSERT_TRUE(node_.relay().script("/block/validate", held, kHeldAnswers));
  }

  std::size_t validations_seen() {
    std::size_t count = 0;
    const json requests = node_.relay().requests();
    for (const auto& request : requests.is_array() ? requests : json::array()) {
      if (request.value("target", "") == "/block/validate") ++count;
    }
    return count;
  }

  NodeProcess node_{QEL_BIN_DIR};
  BatchClient client_;
};

// The timer answers while the relay still validates: no item may be written
// afterwards, and the staging files go with the reply.
TEST_F(WriteBatchRecovery, TimerBeforeTheCommitWritesNothingLater) {
  start(slow_relay_settings());
  hold_validations();
  const std::size_t items = kHeldAnswers + 1;
  open_and_fill("late", items);
  const json done = client_.call(finish_batch("late"));
  EXPECT_EQ(done["error"]["code"], "SERVICE_UNAVAILABLE") << done;
  const json& details = done["error_details"];
  EXPECT_EQ(details["reason"], "write_batch_finish_timeout");
  EXPECT_EQ(details["phase"], "relay_validate");
  EXPECT_EQ(details["timeout_ms"], 7000);
  EXPECT_EQ(details["items"], items);
  EXPECT_EQ(details["pending_items"], items);
  EXPECT_FALSE(details.contains("recorded_items"));
  EXPECT_EQ(staging_batches(node_.data_dir()), 0u);

  // The last validation is answered at once after the timer; its success
  // must find the batch over.
  ASSERT_TRUE(eventually([&] { return validations_seen() == items; }));
  for (std::size_t i = 0; i < items; ++i) {
    EXPECT_EQ(client_.read_block(block_of(i)), "!BLOCK_NOT_FOUND") << i;
  }
  EXPECT_TRUE(client_.replies_until_pong().empty());
}

// The commit wins the phase switch; the timer then answers the commit phase
// with how far it got, and the staged bodies still land whole.
TEST_F(WriteBatchRecovery, TimerDuringTheCommitLeavesTheStagedWritesWhole) {
  auto settings = slow_relay_settings();
  settings["storage_sync.enabled"] = "true";
  settings["storage_sync.peers"] = R"([{node_id: "peer-1", role: "active"}])";
  settings["storage_sync.quorum"] = "{strict_enabled: true, write_timeout_ms: 2000}";
  start(settings);
  hold_validations();
  const std::size_t items = kHeldAnswers + 1;
  open_and_fill("slow", items);
  const json done = client_.call(finish_batch("slow"));
  EXPECT_EQ(done["error"]["code"], "SERVICE_UNAVAILABLE") << done;
  const json& details = done["error_details"];
  EXPECT_EQ(details["phase"], "commit");
  EXPECT_EQ(details["timeout_ms"], 9000);
  EXPECT_EQ(details["started_items"], items);
  EXPECT_EQ(details["recorded_items"], 0);
  EXPECT_EQ(details["pending_items"], items);
  for (std::size_t i = 0; i < items; ++i) {
    EXPECT_EQ(client_.read_block(block_of(i)), body_of(i)) << i;
  }
  EXPECT_TRUE(eventually([&] { return staging_batches(node_.data_dir()) == 0; }));
  // One final reply only: the quorum waits that end later send nothing.
  EXPECT_TRUE(client_.replies_until_pong().empty());
}

// A node killed while a batch stages leaves files behind; the next start as
// the active writer sweeps them, and no block of the batch exists.
TEST_F(WriteBatchRecovery, KillInMidBatchThenRestartLeavesNoStagingAndNoBlock) {
  start({{"storage.streaming_write_fast_path", "true"}});
  json entries = json::array();
  for (std::size_t i = 0; i < 3; ++i) entries.push_back(binary_entry(std::to_string(i), block_of(i), 10));
  ASSERT_EQ(client_.call(write_batch("cut", "binary_chunks", entries))["action"],
            "write_batch_ready");
  client_.chunk("cut", "0", 0, "0123456789");
  client_.chunk("cut", "1", 0, "01234");
  ASSERT_TRUE(eventually([&] {
    const auto files = staged_files(node_.data_dir());
    std::uintmax_t bytes = 0;
    for (const auto& file : files) bytes += std::filesystem::file_size(file);
    return files.size() == 3 && bytes == 15;
  }));
  node_.signal(SIGKILL);
  node_.wait_exit();
  ASSERT_EQ(staging_batches(node_.data_dir()), 1u);

  ASSERT_EQ(node_.start({.settings = {{"storage.streaming_write_fast_path", "true"}}}), "");
  EXPECT_EQ(staging_batches(node_.data_dir()), 0u);
  BatchClient after;
  ASSERT_EQ(after.connect(node_.ws_port()), "");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after.read_block(block_of(i)), "!BLOCK_NOT_FOUND");
  EXPECT_EQ(after.call(finish_batch("cut"))["error"]["code"], "BATCH_NOT_FOUND");
}

// A standby sharing the data directory leaves the active node's live batch
// alone; promoted once the active node is gone, it clears the leftovers.
TEST_F(WriteBatchRecovery, StandbyLeavesTheActiveStagingAndSweepsOnPromote) {
  start({{"storage.streaming_write_fast_path", "true"}});
  ASSERT_EQ(client_.call(write_batch("live", "binary_chunks", {binary_entry("x", block_of(0), 8)}))
                ["action"],
            "write_batch_ready");
  client_.chunk("live", "x", 0, "live");

  NodeProcess standby(QEL_BIN_DIR);
  ASSERT_EQ(standby.start({.settings = {{"runtime.slot_role", "\"standby\""},
                                        {"storage.data_dir", "\"" + node_.data_dir() + "\""},
                                        {"storage.blocks_dir", "\"" + node_.blocks_dir() + "\""},
                                        {"admin.password", "\"e2e-admin-secret\""}}}),
            "");
  EXPECT_EQ(staging_batches(node_.data_dir()), 1u);
  client_.chunk("live", "x", 4, "data");
  const json done = client_.call(finish_batch("live"));
  ASSERT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(result_for(done, "x")["success"], true);
  EXPECT_EQ(client_.read_block(block_of(0)), "livedata");

  // A second batch is left staging when the active node dies.
  ASSERT_EQ(client_.call(write_batch("orphan", "binary_chunks", {binary_entry("y", block_of(1), 8)}))
                ["action"],
            "write_batch_ready");
  node_.signal(SIGKILL);
  node_.wait_exit();
  ASSERT_EQ(staging_batches(node_.data_dir()), 1u);
  const HttpReply promoted =
      standby.post("/internal/promote", {{"Authorization", "Bearer e2e-admin-secret"}});
  EXPECT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(staging_batches(node_.data_dir()), 0u);
}

// A drain and its cancel in one process: the batch left open across them
// keeps its staging (the resume sweeps only what no open batch of this
// process owns), and its chunks after the resume complete and commit it.
TEST_F(WriteBatchRecovery, BatchOpenAcrossADrainAndItsCancelGoesOnAndCommits) {
  const std::string password = "e2e-admin-secret";
  start({{"storage.streaming_write_fast_path", "true"},
         {"admin.password", "\"" + password + "\""}});
  ASSERT_EQ(client_.call(write_batch("kept", "binary_chunks", {binary_entry("x", block_of(0), 8)}))
                ["action"],
            "write_batch_ready");
  client_.chunk("kept", "x", 0, "half");
  ASSERT_TRUE(eventually([&] {
    const auto files = staged_files(node_.data_dir());
    return files.size() == 1 && std::filesystem::file_size(files.front()) == 4;
  }));

  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + password}};
  ASSERT_EQ(node_.post("/internal/drain/start", auth).status, 200);
  ASSERT_TRUE(eventually([&] {
    const json drain = json::parse(node_.get("/internal/drain").body, nullptr, false);
    return drain.is_object() && drain.value("writer_locked", true) == false;
  }));
  ASSERT_EQ(node_.post("/internal/drain/cancel", auth).status, 200);
  EXPECT_EQ(staging_batches(node_.data_dir()), 1u);

  client_.chunk("kept", "x", 4, "done");
  const json done = client_.call(finish_batch("kept"));
  ASSERT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(result_for(done, "x")["success"], true) << done;
  EXPECT_EQ(client_.read_block(block_of(0)), "halfdone");
}

}  // namespace
}  // namespace qel::test
