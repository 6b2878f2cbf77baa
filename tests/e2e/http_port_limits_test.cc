// The health port driven as an attacker would: connections that send
// nothing or half a request line, from one address and from several. Those
// over the caps are closed at accept, the admitted ones by the request
// deadline, while a write on an open WebSocket and /healthz keep answering.
// Under a low descriptor limit the node fits its caps into what the limit
// leaves beside its reserve and stays serviceable, its store walks included.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/eventually.h"
#include "tests/support/node_process.h"
#include "tests/support/socket_count.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;
using telemetry::testing::read_jsonl;

constexpr const char* kHalfSent = "GET /healthz HTTP/1.1\r\n";

// One raw TCP connection to the node from a chosen loopback address.
class RawConnection {
 public:
  RawConnection(std::uint16_t port, const std::string& from) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }

  // False when the node has already closed (the write then fails).
  bool send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // Waits (at most 20 s) for the node to close without answering.
  bool closed_unanswered() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // True while the node keeps the connection open and silent.
  bool open_now() {
    char byte;
    const ssize_t got = ::recv(socket_.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // One request on this (kept) connection: the status, 0 when unanswered.
  unsigned get(const std::string& target) {
    if (!send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
    http::response<http::string_body> response;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    http::read(socket_, buffer, response, ec);
    return ec ? 0 : response.result_int();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

json limits_write_request(const std::string& block_id) {
  return {{"action", "write"},
          {"protocol", "v3"},
          {"block_id", block_id},
          {"nonce_id", "nonce-" + block_id},
          {"signature", "bWwtZHNhLTY1LXNpZw-_"},
          {"auth", {{"kind", "block_sig"}}},
          {"data_b64", to_base64("body of " + block_id)}};
}

// Refusals recorded for `address` in the node's "rate_limits" stream.
std::size_t refusals_of(const NodeProcess& node, const std::string& address) {
  std::size_t count = 0;
  for (const json& record : read_jsonl(node.telemetry_dir() + "/rate_limits.jsonl")) {
    if (record.value("remote", "") == address) ++count;
  }
  return count;
}

std::vector<std::unique_ptr<RawConnection>> open_connections(std::uint16_t port,
                                                             const std::string& from, int count,
                                                             const std::string& sent) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port, from));
    if (!sent.empty()) connections.back()->send(sent);
  }
  return connections;
}

TEST(HttpPortLimits, IdleAndHalfSentConnectionsAreClosedByTheCapsAndTheDeadline) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = {{"limits.http_max_connections", "8"},
                                     {"limits.http_max_connections_per_ip", "4"},
                                     {"limits.http_request_timeout_ms", "4000"},
                                     {"limits.http_idle_timeout_ms", "60000"}}}),
            "");
  BlockClient client;
  ASSERT_EQ(client.connect(node.ws_port()), "");
  ASSERT_EQ(client.call(limits_write_request("a000000000000001"))["status"], "ok");
  // A monitor's kept connection, opened before the attack.
  RawConnection monitor(node.health_port(), "127.0.0.1");
  ASSERT_EQ(monitor.get("/healthz"), 200u);

  // One address sends half a request line twelve times: four are admitted,
  // the others are closed at accept.
  auto half_sent = open_connections(node.health_port(), "127.0.0.2", 12, kHalfSent);
  EXPECT_TRUE(eventually([&] { return refusals_of(node, "127.0.0.2") == 8; }))
      << refusals_of(node, "127.0.0.2");
  // Other addresses still get in, up to the total: four idle connections,
  // the fifth is over the total of 8 (monitor, 4 half-sent, 3 idle).
  auto idle = open_connections(node.health_port(), "127.0.0.3", 3, "");
  RawConnection over_total(node.health_port(), "127.0.0.4");
  EXPECT_TRUE(over_total.closed_unanswered());
  EXPECT_TRUE(eventually([&] { return refusals_of(node, "127.0.0.4") == 1; }));

  std::size_t held = 0;
  for (const auto& connection : half_sent) held += connection->open_now() ? 1 : 0;
  for (const auto& connection : idle) held += connection->open_now() ? 1 : 0;
  EXPECT_EQ(held, 7u);
  // Meanwhile the node serves its clients and its monitor.
  EXPECT_EQ(client.call(limits_write_request("a000000000000002"))["status"], "ok");
  EXPECT_EQ(monitor.get("/healthz"), 200u);

  // The request deadline closes every admitted attacker connection.
  for (const auto& connection : half_sent) {
    if (connection->open_now()) {
      EXPECT_TRUE(connection->closed_unanswered());
    }
  }
  for (const auto& connection : idle) EXPECT_TRUE(connection->closed_unanswered());
  EXPECT_TRUE(node.wait_for_stderr("http_session: read: "));
  // Their slots are free again.
  EXPECT_TRUE(eventually([&] { return node.get("/healthz").status == 200; }));
  RawConnection after(node.health_port(), "127.0.0.2");
  EXPECT_EQ(after.get("/healthz"), 200u);
  EXPECT_EQ(client.call(limits_write_request("a000000000000003"))["status"], "ok");
}

TEST(HttpPortLimits, ALowDescriptorLimitFitsTheCapsAndKeepsTheReserve) {
  NodeProcess node(QEL_BIN_DIR);
  // The test node's reserve is 166 (2 file-pool and 2 work-pool threads, 2
  // I/O threads, relay pool of 4): 80 descriptors are left for connections,
  // 10 of them for the port.
  ASSERT_EQ(node.start({.settings = {{"limits.http_request_timeout_ms", "60000"}},
                        .open_files_limit = 246}),
            "");
  ASSERT_TRUE(node.wait_for_stderr(
      "descriptors: limit 246, reserve 166, connections: websocket 70, http 10; caps lowered to "
      "fit (configured: websocket 10000, http 128)\n"))
      << node.stderr_text();
  BlockClient client;
  ASSERT_EQ(client.connect(node.ws_port()), "");
  RawConnection monitor(node.health_port(), "127.0.0.1");
  ASSERT_EQ(monitor.get("/healthz"), 200u);

  // 300 half-sent connections from 30 addresses would take every descriptor
  // the limit allows; the node keeps 9 of them.
  std::vector<std::unique_ptr<RawConnection>> attack;
  for (int address = 2; address < 32; ++address) {
    auto batch = open_connections(node.health_port(), "127.0.1." + std::to_string(address), 10,
                                  kHalfSent);
    for (auto& connection : batch) attack.push_back(std::move(connection));
  }
  std::size_t held = 0;
  EXPECT_TRUE(eventually([&] {
    held = 0;
    for (const auto& connection : attack) held += connection->open_now() ? 1 : 0;
    return held == 9;
  })) << held;

  // The store, the relay and the logs still have their descriptors: a write
  // goes through the relay into the store, a new client gets in.
  EXPECT_EQ(client.call(limits_write_request("b000000000000001"))["status"], "ok");
  BlockClient late;
  ASSERT_EQ(late.connect(node.ws_port()), "");
  EXPECT_EQ(late.call(limits_write_request("b000000000000002"))["status"], "ok");
  EXPECT_EQ(monitor.get("/healthz"), 200u);
}

// The descriptor reserve against the store's walks: a node whose open-file
// limit is its reserve plus a few connections, every connection slot taken,
// runs folder summaries and cluster snapshots for a peer while its start-up
// scans walk the blocks directory, and none of them fails for want of a
// descriptor.
constexpr const char* kWalkPeerAddress = "127.0.0.2";
constexpr int kWalkedBlocks = 40;
// Connections the limit leaves beside the reserve: 7 WebSocket, 1 HTTP.
constexpr std::uint64_t kWalkConnectionRoom = 8;
constexpr int kWalkWebSocketSlots = 7;
constexpr int kWalkRounds = 6;

std::string walked_block_id(int n) {
  // Spread over many first-level directories, each path its own 7 levels.
  char id[17];
  std::snprintf(id, sizeof(id), "%02x%014x", (n * 37) % 256, 0xd00000 + n);
  return id;
}

json walk_request(const std::string& action, json fields = json::object()) {
  fields["action"] = action;
  fields["protocol"] = "v3";
  return fields;
}

json walked_write(int n) {
  return walk_request("write", {{"block_id", walked_block_id(n)},
                                {"nonce_id", "n-" + walked_block_id(n)},
                                {"signature", "c2lnbmF0dXJl"},
                                {"auth_kind", "block_sig"},
                                {"data_b64", to_base64("walked body " + std::to_string(n))}});
}

// The reserve from the node's "descriptors: limit <n>, reserve <r>, ..." line.
std::uint64_t reserve_in_line(const std::string& stderr_text) {
  std::smatch match;
  const std::regex line("descriptors: limit [0-9]+[^,]*, reserve ([0-9]+),");
  if (!std::regex_search(stderr_text, match, line)) return 0;
  return std::stoull(match[1].str());
}

TEST(DescriptorReserve, WalksAndScansFitWhenEveryConnectionSlotIsTaken) {
  const std::map<std::string, std::string> settings = {
      {"heartbeat.node_id", "\"node-a\""},
      {"storage_sync.enabled", "true"},
      {"storage_sync.cluster_id", "\"c-1\""},
      {"storage_sync.peers",
       std::string("[{node_id: node-b, sync_url: \"ws://") + kWalkPeerAddress + ":38991/sync\"}]"},
      {"storage.metadata_index", "true"}};
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = settings}), "");
  {
    BlockClient writer;
    ASSERT_EQ(writer.connect(node.ws_port()), "");
    for (int n = 0; n < kWalkedBlocks; ++n) {
      ASSERT_EQ(writer.call(walked_write(n))["status"], "ok") << n;
    }
  }
  const std::uint64_t reserve = reserve_in_line(node.stderr_text());
  ASSERT_GT(reserve, 0u) << node.stderr_text();
  node.signal(SIGTERM);
  ASSERT_EQ(node.wait_exit(), 0);

  // Started again on the same store: its start-up scans walk it now.
  ASSERT_EQ(
      node.start({.settings = settings, .open_files_limit = reserve + kWalkConnectionRoom}), "");
  const std::string caps = "websocket " + std::to_string(kWalkWebSocketSlots) + ", http 1";
  ASSERT_TRUE(node.wait_for_stderr(caps)) << node.stderr_text();
  std::vector<std::unique_ptr<BlockClient>> peers;
  for (int i = 0; i < kWalkWebSocketSlots; ++i) {
    peers.push_back(std::make_unique<BlockClient>());
    ASSERT_EQ(peers.back()->connect(node.ws_port(), {}, kWalkPeerAddress), "") << i;
  }
  std::atomic<bool> sampling{true};
  std::size_t most = 0;
  std::thread sampler([&, pid = node.pid()] {
    while (sampling) {
      most = std::max(most, count_descriptors(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kWalkWebSocketSlots; ++i) {
    callers.emplace_back([&, i] {
      for (int round = 0; round < kWalkRounds; ++round) {
        const std::string prefix = walked_block_id(i * kWalkRounds + round).substr(0, 2);
        const json reply =
            (i + round) % 3 == 0
                ? peers[i]->call(walk_request("sync_cluster_snapshot"))
                : peers[i]->call(walk_request("sync_compare_folder", {{"prefix", prefix}}));
        if (!reply.is_object() || reply.value("status", "") != "ok") {
          ++failures;
          ADD_FAILURE() << reply;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  sampling = false;
  sampler.join();
  EXPECT_EQ(failures.load(), 0);
  std::printf("descriptors at most: %zu of %llu (reserve %llu)\n", most,
              static_cast<unsigned long long>(reserve + kWalkConnectionRoom),
              static_cast<unsigned long long>(reserve));

  EXPECT_EQ(node.stderr_text().find("Too many open files"), std::string::npos)
      << node.stderr_text();
  EXPECT_TRUE(node.running());
  // The store still has its descriptors for a commit.
  EXPECT_EQ(peers[0]->call(walked_write(kWalkedBlocks))["status"], "ok");
}

}  // namespace
}  // namespace qel::test
