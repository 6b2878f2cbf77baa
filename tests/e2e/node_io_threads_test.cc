// A node with several I/O threads spreads its connections over them: every
// connection is answered, WebSocket and HTTP alike, and SIGTERM still stops
// the node in order while connections stay open on every thread.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

std::string pong_of(WsTestClient& client) {
  client.send_text(R"({"action":"ping"})");
  const WsMessage reply = client.read();
  if (!reply.ok) return "no reply";
  return nlohmann::json::parse(reply.data, nullptr, false).value("action", "unreadable");
}

TEST(NodeIoThreads, EveryConnectionOnEveryThreadIsAnsweredAndSigtermStopsThemAll) {
  constexpr int kThreads = 4;
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = {{"threads.io", std::to_string(kThreads)}}}), "");
  ASSERT_THAT(node.stdout_text(), ::testing::HasSubstr("(io=4,"));
  // Three rounds of the threads: a context that never runs leaves every
  // fourth connection unanswered.
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 3 * kThreads; ++i) {
    clients.push_back(std::make_unique<WsTestClient>());
    ASSERT_FALSE(clients.back()->connect(node.ws_port())) << "connection " << i;
    EXPECT_EQ(node.get("/healthz").status, 200) << "health request " << i;
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(pong_of(*clients[i]), "pong") << "connection " << i;
    }
  }

  // The open connections keep nobody running past the drain.
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(std::chrono::seconds(30)), 0) << node.stderr_text();
  EXPECT_THAT(node.stdout_text(), ::testing::EndsWith("Сервер остановлен.\n"));
}

}  // namespace
}  // namespace qel::test
