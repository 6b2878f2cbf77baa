// Single writes pipelined behind a slow relay, as an attacker sends them:
// the bodies waiting for the relay count on the connection's and the node's
// buffered-bytes budgets, so the node holds no more of them than those allow
// (its resident memory stays within the budget and a fixed margin); the
// writes past a budget are refused at once with the batches' reply and never
// reach the relay; the ones admitted are stored. An oversized body is
// refused before the relay is asked.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/e2e/replication_double.h"
#include "tests/support/eventually.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBody = kMiB;  // the largest block
constexpr std::uint64_t kConnectionBudget = 3 * kMiB;
constexpr std::uint64_t kNodeBudget = 5 * kMiB;
// What the node may hold beyond the budget: on each connection a message
// being read (its buffer up to twice its length while it grows), its parse
// and its decoded body, about 6 MiB; and the pages the allocator keeps for
// half a second after they are freed, at this pace some 16 MiB. Measured:
// 22-29 MiB above rest; admitting every body would add over 80 MiB.
constexpr std::uint64_t kMargin = 32 * kMiB;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps freed memory in quarantine: resident
// memory says nothing about what the node holds.
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif
constexpr int kConnections = 2;
constexpr int kWritesPerConnection = 40;

std::string block_id(int n) {
  char id[17];
  std::snprintf(id, sizeof(id), "%016x", 0xb0000 + n);
  return id;
}

json write_of(const std::string& id, const std::string& body) {
  return {{"action", "write"},         {"protocol", "v3"},
          {"block_id", id},            {"nonce_id", "n-" + id},
          {"signature", "c2lnbmF0dXJl"}, {"auth_kind", "block_sig"},
          {"data_b64", to_base64(body)}};
}

// Whether the next reply on `client` says stored.
bool stored(WsTestClient& client) {
  const WsMessage message = client.read();
  if (!message.ok) return false;
  const json reply = json::parse(message.data, nullptr, false);
  return reply.is_object() && reply.value("status", "") == "ok";
}

// kB of a /proc/<pid>/status line ("VmRSS", "VmHWM"); 0 when unreadable.
std::uint64_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

class SingleRequestBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(node_.start({.settings = {
                               {"storage.max_block_bytes", std::to_string(kBody)},
                               {"limits.max_buffered_bytes_per_connection",
                                std::to_string(kConnectionBudget)},
                               {"limits.max_buffered_bytes_total", std::to_string(kNodeBudget)},
                           }}),
              "");
    ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
    slow.delay_ms = 1500;
    ASSERT_TRUE(node_.relay().script("/block/validate", slow, 0));
  }

  std::size_t validations() { return relay_bodies(node_, "/block/validate").size(); }

  NodeProcess node_{QEL_BIN_DIR};
};

TEST_F(SingleRequestBudget, PipelinedWritesBehindASlowRelayStayWithinTheBudget) {
  const std::string body(kBody, 'p');
  {
    // One write first, so what any write allocates once is in the baseline.
    BlockClient warm;
    ASSERT_EQ(warm.connect(node_.ws_port()), "");
    ASSERT_EQ(warm.call(write_of(block_id(999), body))["status"], "ok");
  }
  node_.relay().clear_requests();
  const std::uint64_t rss_before = status_kib(node_.pid(), "VmRSS") * 1024;
  ASSERT_GT(rss_before, 0u);

  std::vector<std::vector<json>> replies(kConnections);
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      WsTestClient ws(std::chrono::seconds(30));
      if (ws.connect(node_.ws_port())) return;
      for (int w = 0; w < kWritesPerConnection; ++w) {
        ws.send_text(write_of(block_id(c * kWritesPerConnection + w), body).dump());
      }
      for (int w = 0; w < kWritesPerConnection; ++w) {
        const WsMessage message = ws.read();
        if (!message.ok) return;
        replies[c].push_back(json::parse(message.data, nullptr, false));
      }
    });
  }
  for (auto& client : clients) client.join();
  const std::uint64_t peak = status_kib(node_.pid(), "VmHWM") * 1024;

  std::size_t stored = 0;
  std::size_t refused = 0;
  std::set<std::string> stored_ids;
  const std::set<std::string> budget_reasons = {"buffered bytes over the connection budget",
                                                "buffered bytes over the node's budget"};
  for (const auto& connection : replies) {
    ASSERT_EQ(connection.size(), static_cast<std::size_t>(kWritesPerConnection));
    for (const json& reply : connection) {
      ASSERT_TRUE(reply.is_object());
      EXPECT_EQ(reply["action"], "write") << reply;
      if (reply["status"] == "ok") {
        ++stored;
        stored_ids.insert(reply["block_id"].get<std::string>());
        continue;
      }
      ++refused;
      EXPECT_EQ(reply["error"]["code"], "SERVICE_UNAVAILABLE") << reply;
      EXPECT_EQ(reply["error"]["details"].size(), 1u) << reply;
      EXPECT_EQ(budget_reasons.count(reply["error"]["details"].value("reason", "")), 1u) << reply;
    }
  }
  // Every write is answered, those past the budget with a refusal: the
  // messages are received in room of their own, not the budget's.
  EXPECT_GE(stored, 2u);
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(stored + refused, static_cast<std::size_t>(kConnections * kWritesPerConnection));
  // Only the admitted writes were sent to the relay.
  EXPECT_EQ(validations(), stored);
  EXPECT_EQ(stored_ids.size(), stored);
  if (kMemoryMeasurable) {
    EXPECT_LT(peak, rss_before + kNodeBudget + kMargin)
        << "rss_before=" << rss_before / kMiB << " MiB, peak=" << peak / kMiB << " MiB";
  }
}

// A client that pipelines bodies and goes away does not keep their room:
// it comes back once the relay has answered, and another client then gets
// the whole node budget.
TEST_F(SingleRequestBudget, ClosedConnectionGivesItsBodiesBackAfterTheRelayAnswers) {
  const std::string body(kBody, 'c');
  {
    WsTestClient leaving;
    ASSERT_FALSE(leaving.connect(node_.ws_port()));
    for (int w = 0; w < 3; ++w) leaving.send_text(write_of(block_id(100 + w), body).dump());
    // Gone while all three wait for the relay.
    ASSERT_TRUE(eventually([&] { return validations() == 3; }));
    leaving.reset();
  }
  // The node budget holds five bodies and a connection's three: once the
  // leaver's are back, three bodies of one connection and two of another
  // are all admitted.
  // Each round waits for the relay's answers, so a few rounds are seconds.
  const auto all_admitted = [&](int round) {
    WsTestClient first;
    WsTestClient second;
    if (first.connect(node_.ws_port()) || second.connect(node_.ws_port())) return false;
    for (int w = 0; w < 3; ++w) {
      first.send_text(write_of(block_id(200 + 10 * round + w), body).dump());
    }
    for (int w = 0; w < 2; ++w) {
      second.send_text(write_of(block_id(300 + 10 * round + w), body).dump());
    }
    int admitted = 0;
    for (int w = 0; w < 3; ++w) admitted += stored(first);
    for (int w = 0; w < 2; ++w) admitted += stored(second);
    return admitted == 5;
  };
  bool admitted = false;
  for (int round = 0; round < 10 && !admitted; ++round) admitted = all_admitted(round);
  EXPECT_TRUE(admitted);
}

TEST_F(SingleRequestBudget, OversizedBodyIsRefusedWithoutARelayCall) {
  BlockClient client;
  ASSERT_EQ(client.connect(node_.ws_port()), "");
  node_.relay().clear_requests();
  const json reply = client.call(write_of(block_id(1), std::string(kBody + 1, 'o')));
  EXPECT_EQ(reply["error"]["code"], "BLOCK_TOO_LARGE") << reply;
  EXPECT_EQ(reply["error"]["details"],
            json({{"current_head_hash", ""},
                  {"current_size", 0},
                  {"current_generation", 0},
                  {"reason", "block too large"}}));
  EXPECT_EQ(validations(), 0u);
  EXPECT_EQ(client.call(write_of(block_id(1), std::string(kBody, 'o')))["status"], "ok");
  EXPECT_EQ(validations(), 1u);
}

}  // namespace
}  // namespace qel::test
