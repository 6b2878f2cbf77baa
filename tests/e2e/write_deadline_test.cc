// Clients that do not take their replies, through the real node: one that
// never reads is dropped once its replies stop reaching its socket, giving
// back what they held, while other clients are answered; one that reads
// slowly gets everything.

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace write_deadline {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kMiB = 1 << 20;
constexpr const char* kLargeBlock = "00000000000000d4";  // a largest (4 MiB) block
const std::string kSignature = "bWwtZHNhLTY1LXNpZw-_";

json write_request(const std::string& block, const std::string& body) {
  return {{"action", "write"},         {"protocol", "v3"},
          {"block_id", block},         {"nonce_id", "deadline-nonce"},
          {"signature", kSignature},   {"auth", {{"kind", "block_sig"}}},
          {"data_b64", to_base64(body)}};
}

std::string read_request(const std::string& block) {
  return json{{"action", "read"}, {"protocol", "v3"}, {"block_id", block}, {"nonce_id", "n"}}
      .dump();
}

class WriteDeadline : public ::testing::Test {
 protected:
  // A 32 MiB node budget, which the replies queued for one client that does
  // not read fill twice over, and a short write deadline.
  void SetUp() override {
    ASSERT_EQ(node_.start({.settings = {{"limits.max_buffered_bytes_total",
                                         std::to_string(32 * kMiB)},
                                        {"limits.ws_write_timeout_ms", "4000"}}}),
              "");
    ASSERT_EQ(writer_.connect(node_.ws_port()), "");
    const json written = writer_.call(write_request(kLargeBlock, std::string(4 * kMiB, 'd')));
    ASSERT_EQ(written["status"], "ok") << written;
  }

  NodeProcess node_{QEL_BIN_DIR};
  BlockClient writer_;
};

TEST_F(WriteDeadline, NeverReadingClientIsDroppedWhileAnotherClientsWriteIsAnswered) {
  // A 4 KiB receive buffer: all but a few KiB of the replies stay with the
  // node.
  WsTestClient silent(60s);
  silent.set_receive_buffer(4096);
  ASSERT_FALSE(silent.connect(node_.ws_port()));
  for (int i = 0; i < 12; ++i) silent.send_text(read_request(kLargeBlock));
  std::this_thread::sleep_for(500ms);

  // Answered while the silent client holds on: its unread replies fill the
  // node's budget, so the write may be refused as the node being full, but
  // it never waits for them.
  const std::string body(64 * 1024, 'w');
  json written = writer_.call(write_request("00000000000000d5", body));
  if (written["status"] != "ok") {
    EXPECT_EQ(written["error"]["code"], "SERVICE_UNAVAILABLE") << written;
  }
  EXPECT_TRUE(node_.wait_for_stderr("write timeout (limit=4000 ms), closing"));
  // Its room goes back as the connection ends, just after the line.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  do {
    written = writer_.call(write_request("00000000000000d5", body));
    if (written["status"] == "ok") break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(written["status"], "ok") << written;

  // What reached its socket before the drop, then the end.
  WsMessage end = silent.read();
  while (end.ok) end = silent.read();
  EXPECT_NE(end.error, boost::asio::error::timed_out);

  // Its replies' room came back: a largest block is read again.
  const json read = writer_.call(json::parse(read_request(kLargeBlock)));
  EXPECT_EQ(read["status"], "ok");
  EXPECT_EQ(read.value("data_b64", "").size(), 4 * kMiB / 3 * 4 + 4);
}

TEST_F(WriteDeadline, SlowlyReadingClientGetsEveryReply) {
  // About 0.8 MB/s: each 5.6 MiB reply takes about seven seconds to drain,
  // longer than the write deadline.
  WsTestClient slow(60s);
  slow.set_receive_buffer(64 * 1024);
  ASSERT_FALSE(slow.connect(node_.ws_port()));
  constexpr int kReads = 2;
  for (int i = 0; i < kReads; ++i) slow.send_text(read_request(kLargeBlock));
  for (int i = 0; i < kReads; ++i) {
    const WsMessage reply = slow.read_slowly(32 * 1024, 40ms);
    ASSERT_TRUE(reply.ok) << i << " " << reply.error.message() << "\n" << node_.stderr_text();
    const json parsed = json::parse(reply.data, nullptr, false);
    EXPECT_EQ(parsed["status"], "ok") << i;
    EXPECT_EQ(parsed.value("data_b64", "").size(), 4 * kMiB / 3 * 4 + 4) << i;
  }
  slow.send_text(R"({"action":"ping"})");
  const WsMessage pong = slow.read();
  ASSERT_TRUE(pong.ok) << pong.error.message();
  EXPECT_EQ(json::parse(pong.data, nullptr, false)["action"], "pong");
  EXPECT_EQ(node_.stderr_text().find("write timeout"), std::string::npos);
}

}  // namespace write_deadline
}  // namespace qel::test
