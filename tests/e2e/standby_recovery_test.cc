// A standby on the directories of a live active node: started and stopped
// beside it while clients write, it must not touch the writer's files (no
// write fails, no commit is voided); promoted once the active node is
// killed, it settles what the kill interrupted and clears the leftovers.

#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kWriters = 6;
constexpr int kStandbyStarts = 4;
const std::string kWriterSignature = "bWwtZHNhLTY1LXNpZw-_";

std::string writer_block(int writer) {
  char id[17];
  std::snprintf(id, sizeof id, "5eadb10c000000%02x", writer);
  return id;
}

std::string writer_body(int writer, int n) {
  return "writer " + std::to_string(writer) + " write " + std::to_string(n);
}

json writer_request(const std::string& block_id, const std::string& body) {
  return {{"action", "write"},         {"protocol", "v3"},      {"block_id", block_id},
          {"nonce_id", "block-nonce"}, {"signature", kWriterSignature}, {"auth", {{"kind", "block_sig"}}},
          {"data_b64", to_base64(body)}};
}

json reader_request(const std::string& block_id) {
  return {{"action", "read"},         {"protocol", "v3"},      {"block_id", block_id},
          {"nonce_id", "read-nonce"}, {"signature", kWriterSignature}, {"auth_kind", "block_validate"}};
}

// Statuses of every record of the journal, by status.
std::map<std::string, int> journal_status_counts(const std::string& data_dir) {
  std::map<std::string, int> counts;
  for (const auto& entry : fs::directory_iterator(fs::path(data_dir) / "sync" / "commits")) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    const json record = json::parse(in, nullptr, false);
    ++counts[record.is_object() ? record.value("status", "?") : "unreadable"];
  }
  return counts;
}

// Each writer writes its own block over and over, one request at a time.
struct StandbyWriters {
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::array<std::atomic<int>, kWriters> acked{};  // last write acknowledged per writer
  std::vector<std::thread> threads;

  void start(std::uint16_t port, int first_write) {
    stop = false;
    for (auto& last : acked) last = 0;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([this, port, first_write, w] {
        BlockClient client;
        if (!client.connect(port).empty()) return;
        for (int n = first_write; !stop.load(); ++n) {
          const json reply = client.call(writer_request(writer_block(w), writer_body(w, n)));
          if (reply.is_null()) return;  // the node is gone
          if (reply.value("status", "") != "ok") {
            ++refused;
            return;
          }
          acked[w] = n;
        }
      });
    }
  }
  void join() {
    stop = true;
    for (auto& thread : threads) thread.join();
    threads.clear();
  }
};

TEST(StandbyRecovery, StandbyBesideALiveWriterTouchesNothingAndRecoversOnPromote) {
  NodeProcess active(QEL_BIN_DIR);
  ASSERT_EQ(active.start(), "");
  const std::map<std::string, std::string> standby_settings = {
      {"runtime.slot_role", "\"standby\""},
      {"storage.data_dir", "\"" + active.data_dir() + "\""},
      {"storage.blocks_dir", "\"" + active.blocks_dir() + "\""},
      {"admin.password", "\"e2e-admin-secret\""}};

  StandbyWriters writers;
  writers.start(active.ws_port(), 1);
  for (int i = 0; i < kStandbyStarts; ++i) {
    NodeProcess standby(QEL_BIN_DIR);
    ASSERT_EQ(standby.start({.settings = standby_settings}), "");
    standby.signal(SIGKILL);
    standby.wait_exit();
  }
  writers.join();
  EXPECT_EQ(writers.refused.load(), 0);
  for (int w = 0; w < kWriters; ++w) EXPECT_GT(writers.acked[w], 0) << "writer " << w;
  const auto statuses = journal_status_counts(active.data_dir());
  EXPECT_EQ(statuses.count("aborted_local"), 0u);
  EXPECT_EQ(statuses.count("staged_local"), 0u);

  // Killed in mid-write, the active node leaves commits in flight and a
  // temporary file of its own; the promoted standby settles the one and,
  // once ready, removes the other.
  NodeProcess standby(QEL_BIN_DIR);
  ASSERT_EQ(standby.start({.settings = standby_settings}), "");
  const fs::path leftover = fs::path(active.blocks_dir()) / "leftover.tmp.0123abcd";
  std::ofstream(leftover) << "x";
  writers.start(active.ws_port(), 1000000);
  auto all_wrote = [&] {
    for (const auto& last : writers.acked) {
      if (last.load() == 0) return false;
    }
    return true;
  };
  for (int i = 0; i < 200 && !all_wrote(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!all_wrote()) {
    writers.join();
    FAIL() << "a writer wrote nothing before the kill";
  }
  active.signal(SIGKILL);
  active.wait_exit();
  writers.join();
  const HttpReply promoted =
      standby.post("/internal/promote", {{"Authorization", "Bearer e2e-admin-secret"}});
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(journal_status_counts(active.data_dir()).count("staged_local"), 0u);
  EXPECT_TRUE(fs::is_empty(fs::path(active.data_dir()) / "sync" / "inflight"));

  BlockClient reader;
  ASSERT_EQ(reader.connect(standby.ws_port()), "");
  for (int w = 0; w < kWriters; ++w) {
    const json read = reader.call(reader_request(writer_block(w)));
    ASSERT_EQ(read["status"], "ok") << read;
    // The last acknowledged write, or the one in flight at the kill.
    const int last = writers.acked[w].load();
    const std::string data = read["data_b64"];
    EXPECT_TRUE(data == to_base64(writer_body(w, last)) || data == to_base64(writer_body(w, last + 1)))
        << "writer " << w << " acked " << last;
  }
  for (int i = 0; i < 100 && fs::exists(leftover); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace qel::test
