// A relay that answers at once but whose side of a connection never ends
// (no close_notify back, no close): many clients writing through the real
// node never have it hold more sockets to the relay than its limits, one-shot
// (8) plus the pool's, and every write is answered.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/node_process.h"
#include "tests/support/socket_count.h"

namespace qel::test {
namespace {

using nlohmann::json;

constexpr int kRelayBoundClients = 32;
constexpr std::size_t kRelayOneShotLimit = 8;
constexpr std::size_t kRelayPoolSize = 4;

json relay_bound_write(int n) {
  char id[17];
  std::snprintf(id, sizeof(id), "%016x", 0xc10000 + n);
  return {{"action", "write"},          {"protocol", "v3"},
          {"block_id", id},             {"nonce_id", std::string("n-") + id},
          {"signature", "c2lnbmF0dXJl"}, {"auth_kind", "block_sig"},
          {"data_b64", to_base64("body " + std::to_string(n))}};
}

class RelayNeverCloses : public ::testing::TestWithParam<bool> {};

TEST_P(RelayNeverCloses, SocketsToTheRelayStayWithinTheLimitAndEveryWriteIsAnswered) {
  const bool pool_on = GetParam();
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = {{"relay.http_pool_enabled", pool_on ? "true" : "false"},
                                     {"relay.pool_size", std::to_string(kRelayPoolSize)}},
                        .relay_args = {"--never-close"}}),
            "");
  const pid_t pid = node.pid();
  const std::uint16_t relay_port = node.relay().port();

  std::atomic<bool> sampling{true};
  std::size_t most = 0;
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most, count_sockets_to(pid, relay_port));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::unique_ptr<BlockClient>> clients;
  for (int i = 0; i < kRelayBoundClients; ++i) {
    clients.push_back(std::make_unique<BlockClient>());
    ASSERT_EQ(clients.back()->connect(node.ws_port()), "");
  }
  std::atomic<int> answered{0};
  std::atomic<int> stored{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kRelayBoundClients; ++i) {
    writers.emplace_back([&, i] {
      const json reply = clients[i]->call(relay_bound_write(i));
      if (!reply.is_object()) return;
      ++answered;
      if (reply.value("status", "") == "ok") ++stored;
    });
  }
  for (auto& writer : writers) writer.join();
  // The sockets still closing after the last answer count as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  sampling = false;
  sampler.join();

  EXPECT_EQ(answered.load(), kRelayBoundClients);
  EXPECT_GT(stored.load(), 0);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, kRelayOneShotLimit + (pool_on ? kRelayPoolSize : 0));
  std::printf("sockets to the relay at most: %zu (pool %s)\n", most, pool_on ? "on" : "off");
  EXPECT_TRUE(node.running());
}

INSTANTIATE_TEST_SUITE_P(Pool, RelayNeverCloses, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
}  // namespace qel::test
