// What a message costs the node while it is being received, driven as a
// client would: memory holds only the bytes that came, within the memory
// room, and what it cannot hold goes to disk; nothing waits for what
// handlers or replies hold; refusals are answered; a message must arrive
// whole by its deadline; a peer that answers no ping is dropped, and a
// connection holds nothing large between messages. The node's resident
// memory is read from /proc against a baseline taken in the same test, with
// margins far from what the node held when every message kept what it
// liked.

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/append_client.h"
#include "tests/e2e/batch_client.h"
#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/eventually.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace message_limits {

using nlohmann::json;

constexpr std::uint64_t kMiB = 1 << 20;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps freed memory in quarantine: resident
// memory says nothing about what the node holds.
constexpr bool kResidentMeasurable = false;
#else
constexpr bool kResidentMeasurable = true;
#endif
class WsMessageLimits : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> settings) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
  }

  double resident_mib() const {
    std::ifstream status("/proc/" + std::to_string(node_.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

  // A client that writes a small block of its own and reads it back.
  void expect_served(BlockClient& client, const std::string& body) {
    const std::string block = "5a5b5c5d5e5f606" + std::to_string(++blocks_written_);
    const json written = client.call(block_write_request(block, body));
    EXPECT_EQ(written["status"], "ok") << written;
    const json read = client.call(block_read_request(block));
    EXPECT_EQ(read["data_b64"], to_base64(body)) << read;
  }

  NodeProcess node_{QEL_BIN_DIR};
  int blocks_written_ = 0;
};

// Stalled messages hold memory only within the room (32 MiB at an 8 MiB
// budget), the rest of them on disk, and close at their deadline; none is
// left open past it, and a client is served throughout.
TEST_F(WsMessageLimits, StalledMessagesStayWithinTheRoomAndCloseByTheirDeadline) {
  start({{"limits.max_buffered_bytes_total", std::to_string(8 * kMiB)},
         {"limits.ws_message_timeout_ms", "3000"}});
  BlockClient served;
  ASSERT_EQ(served.connect(node_.ws_port()), "");
  expect_served(served, "before");
  const double at_rest = resident_mib();

  // 16 senders from four addresses each send 3.5 MiB of a 4 MiB message
  // and stall: 56 MiB if the node took what came.
  constexpr int kStalled = 16;
  std::vector<std::unique_ptr<WsTestClient>> stalled;
  std::vector<std::thread> senders;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<WsTestClient>(std::chrono::seconds(10)));
    const std::string address = "127.0.0." + std::to_string(2 + i % 4);
    ASSERT_FALSE(stalled.back()->connect(node_.ws_port(), {}, address)) << address;
  }
  const auto stall_start = std::chrono::steady_clock::now();
  for (auto& client : stalled) {
    // Blocks while the node leaves the bytes with the sender; fails once
    // the node drops the connection.
    senders.emplace_back([&client] {
      client->send_partial_text(4 * kMiB, std::string(3 * kMiB + kMiB / 2, ' '));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  expect_served(served, "during the stall");
  if (kResidentMeasurable) {
    // The 32 MiB of room and the allocator's own keep (measured 34 to 35
    // MiB), well below the 56 MiB (and their buffers) taking all would hold.
    EXPECT_LT(resident_mib() - at_rest, 48.0) << "at rest " << at_rest << " MiB";
  }

  for (std::thread& sender : senders) sender.join();
  for (auto& client : stalled) {
    const WsMessage end = client->read();
    EXPECT_FALSE(end.ok);
    EXPECT_NE(end.error, boost::asio::error::timed_out);
  }
  // Each closed by its deadline, counted from its first bytes.
  EXPECT_LT(std::chrono::steady_clock::now() - stall_start, std::chrono::seconds(12));
  const std::string log = node_.stderr_text();
  EXPECT_NE(log.find("message timeout (limit=3000 ms), closing"), std::string::npos);
  EXPECT_EQ(log.find("closing 1013"), std::string::npos);

  // Their room came back: a message that needs most of it goes through.
  WsTestClient after(std::chrono::seconds(10));
  ASSERT_FALSE(after.connect(node_.ws_port()));
  after.send_text(padded_ping(4 * kMiB));
  EXPECT_TRUE(is_pong(after.read()));
  expect_served(served, "after");
}

TEST_F(WsMessageLimits, PeerThatAnswersNoPingIsClosed) {
  start({{"limits.ws_pong_timeout_ms", "300"}});
  WsTestClient silent;
  WsTestClient answering;
  ASSERT_FALSE(silent.connect(node_.ws_port()));
  ASSERT_FALSE(answering.connect(node_.ws_port()));
  // Reading answers the node's pings; the silent client never reads.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    answering.send_text(R"({"action":"ping"})");
    ASSERT_TRUE(is_pong(answering.read()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const WsMessage end = silent.read();
  EXPECT_FALSE(end.ok);
  EXPECT_NE(end.error, boost::asio::error::timed_out);
  EXPECT_TRUE(node_.wait_for_stderr("pong timeout (limit=300 ms), closing"));
}

TEST_F(WsMessageLimits, HonestLargeSendersAllComplete) {
  // Memory for ten 3 MiB messages at once but little more (32 MiB); ten
  // arrive together in one frame each, then ten more in 4 KiB frames: those
  // memory cannot hold go to disk, and none waits.
  start({{"limits.max_buffered_bytes_total", std::to_string(16 * kMiB)}});
  constexpr int kSenders = 10;
  for (const bool fragmented : {false, true}) {
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < kSenders; ++i) {
      clients.push_back(std::make_unique<WsTestClient>(std::chrono::seconds(20)));
      ASSERT_FALSE(clients.back()->connect(node_.ws_port()));
      clients.back()->set_auto_fragment(fragmented);
    }
    std::vector<int> answered(kSenders, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        clients[i]->send_text(padded_ping(3 * kMiB));
        answered[i] = is_pong(clients[i]->read()) ? 1 : 0;
      });
    }
    for (std::thread& sender : senders) sender.join();
    for (int i = 0; i < kSenders; ++i) {
      EXPECT_EQ(answered[i], 1) << "sender " << i << (fragmented ? " in frames" : "");
    }
  }
}

TEST_F(WsMessageLimits, ConnectionMemoryReturnsToRestAfterALargeMessage) {
  start({});
  WsTestClient warm;
  ASSERT_FALSE(warm.connect(node_.ws_port()));
  warm.send_text(padded_ping(64));
  ASSERT_TRUE(is_pong(warm.read()));
  const double at_rest = resident_mib();

  // Eight connections each send one 8 MiB message and stay open: 64 MiB if
  // each kept the buffer of its largest message.
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<WsTestClient>(std::chrono::seconds(20)));
    ASSERT_FALSE(clients.back()->connect(node_.ws_port()));
    clients.back()->send_text(padded_ping(8 * kMiB));
    ASSERT_TRUE(is_pong(clients.back()->read()));
  }
  double held = 0;
  if (kResidentMeasurable) {
    EXPECT_TRUE(eventually(
        [&] {
          held = resident_mib() - at_rest;
          return held < 32.0;
        },
        std::chrono::seconds(5)))
        << held << " MiB above " << at_rest << " MiB at rest";
  }
  for (auto& client : clients) {
    client->send_text(padded_ping(64));
    EXPECT_TRUE(is_pong(client->read()));
  }
}

// Batches and streams that declare their size reserve it whole at their
// opening; their chunks, received in the memory room like any message, go
// into that reservation, so a client may declare its whole connection
// budget and still send every byte.
TEST_F(WsMessageLimits, StreamsDeclaringTheWholeConnectionBudgetComplete) {
  start({{"limits.max_buffered_bytes_per_connection", std::to_string(8 * kMiB)}});
  constexpr std::uint64_t kItem = 4 * kMiB;
  const std::string body(kItem, 'b');

  BatchClient batch;
  ASSERT_EQ(batch.connect(node_.ws_port()), "");
  const json ready = batch.call(write_batch(
      "whole", "binary_chunks",
      {binary_entry("one", "7a7b7c7d7e7f8081", kItem), binary_entry("two", "8a8b8c8d8e8f9091", kItem)}));
  ASSERT_EQ(ready["action"], "write_batch_ready") << ready;
  batch.send_body("whole", "one", body);
  batch.send_body("whole", "two", body);
  const json done = batch.call(finish_batch("whole"));
  ASSERT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(result_for(done, "one")["success"], true) << done;
  EXPECT_EQ(result_for(done, "two")["success"], true) << done;

  // Two append streams of nearly a largest block each, open together.
  constexpr std::uint64_t kAppend = kItem - 100;
  const std::string blocks[] = {"9a9b9c9d9e9fa0a1", "aaabacadaeafb0b1"};
  AppendClient append;
  ASSERT_EQ(append.connect(node_.ws_port()), "");
  for (const std::string& block : blocks) {
    const json opened = append.call({{"action", "append_entries"}, {"protocol", "v3"},
                                     {"block_id", block},          {"batch_id", "ab-" + block},
                                     {"nonce_id", "n-" + block},   {"bytes", kAppend}});
    ASSERT_EQ(opened["action"], "append_ready") << opened;
  }
  for (const std::string& block : blocks) {
    for (std::uint64_t offset = 0; offset < kAppend; offset += 256 * 1024) {
      append.send_append_chunk(block, offset, body.substr(offset, std::min<std::uint64_t>(
                                                                  256 * 1024, kAppend - offset)));
    }
  }
  for (const std::string& block : blocks) {
    const json complete = append.call({{"action", "append_finish"}, {"protocol", "v3"},
                                       {"block_id", block}, {"batch_id", "ab-" + block}});
    EXPECT_EQ(complete["action"], "append_complete") << complete;
    EXPECT_EQ(complete["new_size"], kAppend) << complete;
  }
}

// A message is received whatever the connection's budget holds; what its
// handler would keep is then judged and refused with the protocol's reply,
// the block size first.
TEST_F(WsMessageLimits, WritesPastTheBoundsAreAnsweredWithTheirRefusal) {
  start({{"limits.max_buffered_bytes_per_connection", std::to_string(6 * kMiB)},
         {"storage.max_block_bytes", std::to_string(8 * kMiB)}});
  struct Case {
    std::uint64_t body;
    const char* code;  // "" for stored
  };
  const Case cases[] = {
      {7 * kMiB, "SERVICE_UNAVAILABLE"},  // over the connection budget
      {9 * kMiB, "BLOCK_TOO_LARGE"},      // over both: the size first
      {5 * kMiB, ""},
  };
  BlockClient client;
  ASSERT_EQ(client.connect(node_.ws_port()), "");
  int block = 0;
  for (const Case& c : cases) {
    const json reply =
        client.call(block_write_request("b1b2b3b4b5b6b7b" + std::to_string(++block), std::string(c.body, 'w')));
    ASSERT_TRUE(reply.is_object()) << c.body;
    if (std::string(c.code).empty()) {
      EXPECT_EQ(reply["status"], "ok") << reply;
    } else {
      EXPECT_EQ(reply["error"]["code"], c.code) << c.body;
    }
  }
}

// Senders that stall inside a message, one frame or many, hold only what
// they sent; honest small messages, a declared stream's chunks and a large
// message are answered meanwhile, and the stallers are kept until their
// deadline.
TEST_F(WsMessageLimits, StalledSendersLeaveOthersAnswered) {
  start({{"limits.max_buffered_bytes_total", std::to_string(32 * kMiB)},
         {"limits.ws_message_timeout_ms", "20000"}});
  std::vector<std::unique_ptr<WsTestClient>> stalled;
  for (int i = 0; i < 9; ++i) {
    stalled.push_back(std::make_unique<WsTestClient>(std::chrono::seconds(30)));
    const std::string address = "127.0.0." + std::to_string(2 + i % 3);
    ASSERT_FALSE(stalled.back()->connect(node_.ws_port(), {}, address)) << address;
    // Three send one frame of a fragmented message, six the head of a
    // 12 MiB frame; none sends more.
    const bool fragmented = i < 3;
    ASSERT_FALSE(fragmented ? stalled.back()->send_partial_text(4096, std::string(4096, ' '), false)
                            : stalled.back()->send_partial_text(12 * kMiB, std::string(2048, ' ')));
  }
  WsTestClient single(std::chrono::seconds(30));
  WsTestClient framed(std::chrono::seconds(30));
  ASSERT_FALSE(single.connect(node_.ws_port()));
  ASSERT_FALSE(framed.connect(node_.ws_port()));
  framed.set_auto_fragment(true);
  for (int i = 0; i < 5; ++i) {
    single.send_text(padded_ping(64 * 1024));
    EXPECT_TRUE(is_pong(single.read())) << i;
    framed.send_text(padded_ping(130 * 1024));
    EXPECT_TRUE(is_pong(framed.read())) << i;
  }
  BatchClient batch;
  ASSERT_EQ(batch.connect(node_.ws_port()), "");
  const json ready = batch.call(
      write_batch("during", "binary_chunks", {binary_entry("x", "c1c2c3c4c5c6c7c8", kMiB)}));
  ASSERT_EQ(ready["action"], "write_batch_ready") << ready;
  batch.send_body("during", "x", std::string(kMiB, 'd'));
  EXPECT_EQ(batch.call(finish_batch("during"))["status"], "ok");
  WsTestClient large(std::chrono::seconds(60));
  ASSERT_FALSE(large.connect(node_.ws_port()));
  large.send_text(padded_ping(12 * kMiB));
  EXPECT_TRUE(is_pong(large.read()));

  // Nobody waited for them: none was told to go before its deadline.
  EXPECT_EQ(node_.stderr_text().find("message gives way"), std::string::npos)
      << node_.stderr_text();
  for (auto& client : stalled) EXPECT_FALSE(client->read().ok);
  EXPECT_TRUE(node_.wait_for_stderr("message timeout (limit=20000 ms), closing"));
}

}  // namespace message_limits
}  // namespace qel::test
