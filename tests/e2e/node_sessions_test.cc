// WebSocket connections through the real node: admission by the connection
// limiter with its "rate_limits" record, session records, and text messages
// reaching the router.

#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::test {
namespace {

using telemetry::testing::read_jsonl;

// Records of one telemetry stream, waiting a while for the writer thread.
std::vector<nlohmann::json> wait_for_records(const NodeProcess& node, const std::string& stream,
                                             std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<nlohmann::json> records;
  while (std::chrono::steady_clock::now() < deadline) {
    records = read_jsonl(node.telemetry_dir() + "/" + stream + ".jsonl");
    if (records.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return records;
}

// Whether this host can listen on ::1 (a container may run without IPv6).
bool ipv6_loopback_available() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

TEST(NodeSessions, LimiterRefusesTheSecondConnectionOfAnAddressWithOneRecord) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = {{"limits.max_connections_per_ip", "1"}}}), "");
  WsTestClient first;
  ASSERT_FALSE(first.connect(node.ws_port()));
  WsTestClient second;
  EXPECT_TRUE(second.connect(node.ws_port()));

  const auto records = wait_for_records(node, "rate_limits", 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("reason", ""), "connection_limiter");
  EXPECT_EQ(records[0].value("status", ""), "rejected");
  EXPECT_EQ(records[0]["ts_ms"].get<std::int64_t>() / 1000, records[0]["ts"].get<std::int64_t>());

  // Closing the first connection gives its slot back.
  first.close();
  WsTestClient third;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool connected = false;
  while (!connected && std::chrono::steady_clock::now() < deadline) {
    third.reset();
    connected = !third.connect(node.ws_port());
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(connected);
}

// Over IPv6 loopback, with a trusted local proxy naming the clients: one
// host holds a whole /64, so its addresses share one cap, while the
// refusal's record keeps the address the client came from.
TEST(NodeSessions, IPv6ClientsAreCountedByTheirSlash64) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this host";
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = {{"ws_bind", "::1"}, {"limits.max_connections_per_ip", "1"}}}),
            "");
  const auto connect_as = [&](WsTestClient& client, const std::string& address) {
    client.set_server_address("::1");
    return client.connect(node.ws_port(),
                          address.empty() ? WsTestClient::Headers{}
                                          : WsTestClient::Headers{{"X-Real-IP", address}});
  };
  WsTestClient first, same_prefix, next_prefix, proxy_itself;
  ASSERT_FALSE(connect_as(first, "2001:db8:1:2::1"));
  EXPECT_TRUE(connect_as(same_prefix, "2001:db8:1:2:ffff::9"));
  EXPECT_FALSE(connect_as(next_prefix, "2001:db8:1:3::1"));
  EXPECT_FALSE(connect_as(proxy_itself, ""));

  const auto records = wait_for_records(node, "rate_limits", 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("remote", ""), "2001:db8:1:2:ffff::9");
}

TEST(NodeSessions, TextReachesTheRouterAndTrafficIsLogged) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  WsTestClient client;
  ASSERT_FALSE(client.connect(node.ws_port()));

  client.send_text(R"({"action":"ping"})");
  const WsMessage pong = client.read();
  ASSERT_TRUE(pong.ok);
  EXPECT_EQ(nlohmann::json::parse(pong.data, nullptr, false).value("action", ""), "pong")
      << pong.data;

  // A state-bearing action goes through the router to its handler, which
  // refuses an inline batch without entries in its completion envelope.
  client.send_text(R"({"action":"write_batch","protocol":"v3","batch_id":"b1"})");
  const WsMessage reply = client.read();
  ASSERT_TRUE(reply.ok);
  const nlohmann::json answer = nlohmann::json::parse(reply.data, nullptr, false);
  EXPECT_EQ(answer.value("status", ""), "error") << reply.data;
  EXPECT_EQ(answer.value("action", ""), "write_batch_complete") << reply.data;
  client.close();

  const auto records = wait_for_records(node, "ws_sessions", 6);
  std::vector<std::string> types;
  for (const auto& record : records) types.push_back(record.value("type", ""));
  EXPECT_THAT(types, ::testing::ElementsAre("connect", "in", "out", "in", "out", "disconnect"));
}

}  // namespace
}  // namespace qel::test
