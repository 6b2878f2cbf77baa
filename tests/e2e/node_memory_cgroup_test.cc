// The node in a 1 GiB memory cgroup, as a container runs it, at its default
// budget with file_pool 64: it sizes its budget from the cgroup's limit and
// says so at start, and clients that want its memory, each from its own
// address, leave it alive and answering honest writes in time: 16 MiB texts
// of a 16-million-digit number or of a string whose last escape is bad, sent
// back to back; read batches of a 12,000,000-byte block never acknowledged.
// Skipped where no memory cgroup can be made (not root, no hierarchy).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/memory_cgroup.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace memory_cgroup {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kLimit = 1024 * kMiB;
constexpr int kHostile = 8;
constexpr std::size_t kTextBytes = 16 * kMiB;
constexpr std::uint64_t kReadBlockBytes = 12000000;
const std::string kReadBlock = "00000000000000d4";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class NodeMemoryCgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cgroup_.skip_reason().empty()) GTEST_SKIP() << cgroup_.skip_reason();
    NodeOptions options;
    options.settings = {{"threads.file_pool", "64"},
                        {"storage.max_block_bytes", std::to_string(12 * kMiB)}};
    options.cgroup_procs = cgroup_.procs_file();
    ASSERT_EQ(node_.start(options), "");
    ASSERT_TRUE(node_.running()) << node_.stderr_text();
  }

  // Seconds each honest 64 KiB write took, -1 for one not stored (nor,
  // with `refusal_answers`, refused for the node's budget); writes one
  // after another until `until`, at least `least`.
  std::vector<double> honest_writes(Clock::time_point until, int first_block, int least = 1,
                                    bool refusal_answers = false) {
    std::vector<double> times;
    BlockClient client;
    if (!client.connect(node_.ws_port()).empty()) return {-1};
    for (int i = 0; i < least || Clock::now() < until; ++i) {
      const auto start = Clock::now();
      char block[17];
      std::snprintf(block, sizeof(block), "00000000%08x", first_block + i);
      const json reply = client.call(block_write_request(block, std::string(64 << 10, 'h')));
      const bool answered =
          reply.is_object() &&
          (reply.value("status", "") == "ok" ||
           (refusal_answers && reply.contains("error") &&
            reply["error"].value("code", "") == "SERVICE_UNAVAILABLE"));
      times.push_back(answered ? seconds_since(start) : -1);
      if (times.back() < 0) {
        ADD_FAILURE() << reply.dump();
        break;
      }
    }
    return times;
  }

  // Every loaded write stored within 10 times the unloaded median plus 5 s.
  static void expect_within_bound(std::vector<double> alone, const std::vector<double>& loaded) {
    std::sort(alone.begin(), alone.end());
    ASSERT_GT(alone.front(), 0) << "an unloaded write failed";
    const double bound = 10 * alone[alone.size() / 2] + 5;
    for (const double t : loaded) {
      EXPECT_GE(t, 0) << "a write beside the load was not stored";
      EXPECT_LE(t, bound);
    }
  }

  void expect_alive() {
    EXPECT_TRUE(node_.running()) << node_.stderr_text().substr(0, 4000);
    EXPECT_EQ(cgroup_.oom_kills(), 0u);
    BlockClient client;
    ASSERT_EQ(client.connect(node_.ws_port()), "");
    EXPECT_EQ(client.call({{"action", "ping"}}).value("action", ""), "pong");
  }

  MemoryCgroup cgroup_{kLimit};
  NodeProcess node_{QEL_BIN_DIR};
};

TEST_F(NodeMemoryCgroup, SaysItsBudgetComesFromTheCgroupLimit) {
  const std::string text = node_.stderr_text();
  EXPECT_NE(text.find("memory: 1024 MiB usable (cgroup v"), std::string::npos) << text;
  EXPECT_NE(text.find(cgroup_.limit_file() + "; host "), std::string::npos) << text;
  EXPECT_NE(text.find("(a quarter of what the node's own leaves)"), std::string::npos) << text;
}

TEST_F(NodeMemoryCgroup, LongTokenFloodsLeaveItAliveAndAnswering) {
  const std::vector<double> alone = honest_writes(Clock::now(), 0x100, 3);
  const auto number = std::make_shared<const std::string>("[" + std::string(kTextBytes - 2, '1') + "]");
  const auto bad_string = std::make_shared<const std::string>(
      "[\"" + std::string(kTextBytes - 6, 'a') + "\\q\"]");
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> flooders;
  for (int i = 0; i < kHostile; ++i) {
    flooders.emplace_back([&, i, text = i % 2 == 0 ? number : bad_string] {
      WsTestClient client(std::chrono::seconds(60));
      if (client.connect(node_.ws_port(), {}, "127.0.0." + std::to_string(2 + i))) return;
      while (!stop.load()) {
        client.send_text(*text);
        const WsMessage reply = client.read();
        if (!reply.ok) return;
        refused += reply.data.find("INVALID_INPUT") != std::string::npos;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<double> loaded =
      honest_writes(Clock::now() + std::chrono::seconds(6), 0x200);
  stop = true;
  for (auto& flooder : flooders) flooder.join();
  EXPECT_GT(refused.load(), 0);
  expect_within_bound(alone, loaded);
  expect_alive();
}

TEST_F(NodeMemoryCgroup, UnacknowledgedReadBatchesLeaveItAliveAndAnswering) {
  {
    BlockClient writer;
    ASSERT_EQ(writer.connect(node_.ws_port()), "");
    ASSERT_EQ(writer.call(block_write_request(kReadBlock, std::string(kReadBlockBytes, 'r')))
                  .value("status", ""),
              "ok");
  }
  const std::vector<double> alone = honest_writes(Clock::now(), 0x300, 3);
  std::vector<std::unique_ptr<WsTestClient>> readers;
  for (int i = 0; i < kHostile; ++i) {
    readers.push_back(std::make_unique<WsTestClient>(std::chrono::seconds(30)));
    readers.back()->set_receive_buffer(4096);
    ASSERT_FALSE(readers.back()->connect(node_.ws_port(), {}, "127.0.0." + std::to_string(2 + i)));
    for (int batch = 0; batch < 4; ++batch) {
      json items = json::array();
      for (int item = 0; item < 64; ++item) {
        items.push_back({{"request_id", std::to_string(item)}, {"block_id", kReadBlock}});
      }
      readers.back()->send_text(json{{"action", "read_batch"},
                                     {"protocol", "v3"},
                                     {"batch_id", "b" + std::to_string(batch)},
                                     {"nonce_id", "n"},
                                     {"requests", items}}
                                    .dump());
    }
  }
  // Their bodies fill the node's buffered budget: beside them a write is
  // stored or refused at once for the budget (as the budget promises).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  expect_within_bound(alone,
                      honest_writes(Clock::now() + std::chrono::seconds(5), 0x400, 1, true));
  expect_alive();
}

}  // namespace memory_cgroup
}  // namespace qel::test
