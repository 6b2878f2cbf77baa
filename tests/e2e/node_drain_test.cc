// SIGTERM and SIGINT: the node drains for five seconds (readiness 503 at
// once, no new connections, open ones still answered), ignores a second
// signal, then stops in order with exit code 0.

#include <csignal>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// One request on an open connection; the node answers every text message.
nlohmann::json round_trip(WsTestClient& client, const std::string& text) {
  client.send_text(text);
  const WsMessage reply = client.read();
  if (!reply.ok) return nullptr;
  return nlohmann::json::parse(reply.data, nullptr, false);
}

TEST(NodeDrain, SigtermDrainsThenStopsWithExitZero) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  WsTestClient open_client;
  ASSERT_FALSE(open_client.connect(node.ws_port()));
  ASSERT_EQ(node.get("/readyz").status, 200);

  node.signal(SIGTERM);
  ASSERT_TRUE(node.wait_for_stdout("\nСигнал 15, drain...\n")) << node.stdout_text();
  // A second signal during the drain changes nothing.
  node.signal(SIGINT);

  const HttpReply ready = node.get("/readyz");
  EXPECT_EQ(ready.status, 503);
  const nlohmann::json ready_body = nlohmann::json::parse(ready.body, nullptr, false);
  EXPECT_EQ(ready_body.value("reason", "").rfind("draining: ", 0), 0u) << ready.body;
  const nlohmann::json drain = nlohmann::json::parse(node.get("/internal/drain").body, nullptr,
                                                     false);
  EXPECT_EQ(drain.value("drain_state", ""), "draining") << drain;
  WsTestClient late_client;
  EXPECT_TRUE(late_client.connect(node.ws_port()));
  const nlohmann::json pong = round_trip(open_client, R"({"action":"ping"})");
  EXPECT_EQ(pong.value("action", ""), "pong") << pong;
  // Mutations are refused while draining.
  const nlohmann::json refused = round_trip(
      open_client, R"({"action":"write","protocol":"v3","block_id":"0123456789abcdef"})");
  EXPECT_EQ(refused.value("/error/code"_json_pointer, ""), "SERVICE_UNAVAILABLE") << refused;

  EXPECT_EQ(node.wait_exit(std::chrono::seconds(30)), 0) << node.stderr_text();
  const std::string out = node.stdout_text();
  EXPECT_THAT(out, EndsWith("\nСигнал 15, drain...\nСервер остановлен.\n"));
  EXPECT_EQ(out.find("Сигнал 2"), std::string::npos);
}

TEST(NodeDrain, SigintStopsAStandbyNodeToo) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = {{"runtime.slot_role", "\"standby\""}}}), "");
  const HttpReply ready = node.get("/readyz");
  EXPECT_EQ(ready.status, 503);
  // It serves reads: the probe says why a balancer should still not send it
  // changes.
  const nlohmann::json body = nlohmann::json::parse(ready.body, nullptr, false);
  EXPECT_EQ(body.value("reason", "").rfind("standby: serves reads", 0), 0u) << ready.body;
  EXPECT_EQ(node.get("/internal/standby-readyz").status, 200);
  node.signal(SIGINT);
  EXPECT_EQ(node.wait_exit(std::chrono::seconds(30)), 0) << node.stderr_text();
  EXPECT_THAT(node.stdout_text(), HasSubstr("\nСигнал 2, drain...\nСервер остановлен.\n"));
}

}  // namespace
}  // namespace qel::test
