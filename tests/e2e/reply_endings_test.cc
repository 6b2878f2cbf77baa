// Through the real node, how a request's line ends when its replies cannot
// all reach the client: a client that pipelines large reads and reads
// nothing until after a stop gets "ok" only for the replies it then finds
// whole; a read batch waiting for acknowledgements finishes under a close
// that can still read the stream (1009) and is cut at once under one that
// cannot (1002, 1007); a client that never answers a ping is dropped the
// pong deadline after that ping.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/e2e/read_batch_client.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_frame_header.h"
#include "tests/support/ws_test_client.h"
#include "tests/telemetry/temp_dir.h"
#include "tests/transport/broken_frames.h"

namespace qel::test {
namespace reply_endings {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kLargeBlock = "0000000000007ae1";  // a largest (4 MiB) block
constexpr std::size_t kLargeBytes = std::size_t{4} << 20;

class ReplyEndings : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> settings = {}) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
  }

  void write_large_block() {
    BlockClient client;
    ASSERT_EQ(client.connect(node_.ws_port()), "");
    ASSERT_EQ(client.call(block_write_request(kLargeBlock, std::string(kLargeBytes, 'L')))
                  .value("status", ""),
              "ok");
  }

  // Stops the node (unless it stops already) and returns its lines by
  // request id.
  std::map<std::string, std::vector<json>> lines_after_stop(bool signal = true) {
    if (signal) node_.signal(SIGTERM);
    EXPECT_EQ(node_.wait_exit(seconds(60)), 0) << node_.stderr_text().substr(0, 3000);
    std::map<std::string, std::vector<json>> by_id;
    for (const json& line :
         telemetry::testing::read_jsonl(node_.telemetry_dir() + "/requests.jsonl")) {
      by_id[line.value("request_id", "")].push_back(line);
    }
    return by_id;
  }

  NodeProcess node_{QEL_BIN_DIR};
};

// Reads until the connection ends, giving each message to `take`; returns
// the node's close code (0 when it dropped the connection).
template <typename Take>
std::uint16_t read_to_end(WsTestClient& client, Take take) {
  for (;;) {
    const WsMessage message = client.read();
    if (!message.ok) return message.close_code;
    take(message);
  }
}

bool is_drop_cause(const std::string& cause) {
  return cause == "client closed" || cause == "stopping" || cause == "answer deadline" ||
         cause == "connection dropped" || cause.rfind("closed ", 0) == 0;
}

// Thirty reads of a 4 MiB block pipelined by a client that reads nothing
// until eight seconds after SIGTERM: what its kernel took by then it reads
// whole, and exactly that many requests are ok (the replies of reads name
// no request); every other one is dropped with its cause.
TEST_F(ReplyEndings, StopWithLargeRepliesUnreadLogsOkOnlyWhatTheClientGot) {
  start();
  write_large_block();
  WsTestClient client(seconds(30));
  ASSERT_FALSE(client.connect(node_.ws_port()));
  constexpr int kReads = 30;
  for (int i = 0; i < kReads; ++i) {
    json read = block_read_request(kLargeBlock);
    read["request_id"] = "S-read" + std::to_string(i);
    client.send_text(read.dump());
  }
  std::this_thread::sleep_for(seconds(1));
  node_.signal(SIGTERM);
  std::this_thread::sleep_for(seconds(8));
  int whole = 0;  // ok replies read whole
  const std::uint16_t close_code = read_to_end(client, [&](const WsMessage& message) {
    const json reply = json::parse(message.data, nullptr, false);
    EXPECT_EQ(reply.value("status", ""), "ok") << message.data.substr(0, 300);
    EXPECT_EQ(reply.value("bytes", 0u), kLargeBytes);
    ++whole;
  });
  const auto lines = lines_after_stop(false);
  int logged_ok = 0;
  std::map<std::string, int> causes;
  for (int i = 0; i < kReads; ++i) {
    const std::string id = "S-read" + std::to_string(i);
    SCOPED_TRACE(id);
    const auto found = lines.find(id);
    ASSERT_TRUE(found != lines.end());
    ASSERT_EQ(found->second.size(), 1u);
    const json& line = found->second[0];
    if (line.value("ok", false)) {
      ++logged_ok;
      continue;
    }
    EXPECT_EQ(line.value("error_code", ""), "dropped") << line;
    EXPECT_TRUE(is_drop_cause(line.value("dropped", ""))) << line;
    ++causes[line.value("dropped", "")];
  }
  EXPECT_EQ(logged_ok, whole);
  std::string dropped;
  for (const auto& [cause, count] : causes) dropped += " " + cause + "=" + std::to_string(count);
  std::printf("stop with unread replies: %d of %d read whole, %d logged ok, close %d, dropped:%s\n",
              whole, kReads, logged_ok, close_code, dropped.c_str());
}

// Clients that read their reply and send a close frame at once: the reply
// reached them whole, so its line is ok however soon the close follows. The
// exchanges before it make the client's TCP delay its acknowledgements,
// which then come with the close frame.
TEST_F(ReplyEndings, ReplyReadJustBeforeTheClientsCloseIsOk) {
  start();
  constexpr int kClients = 30;
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    WsTestClient client(seconds(20));
    ASSERT_FALSE(client.connect(node_.ws_port()));
    for (int exchange = 0; exchange < 10; ++exchange) {
      client.send_text(R"({"action":"ping"})");
      ASSERT_TRUE(is_pong(client.read()));
    }
    client.send_text(json{{"action", "ping"}, {"request_id", "K-" + std::to_string(i)}}.dump());
    if (is_pong(client.read())) ++answered;
    // Masked, code 1000, straight on the connection.
    ASSERT_FALSE(client.send_raw(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)));
    read_to_end(client, [](const WsMessage&) {});
  }
  EXPECT_EQ(answered, kClients);
  const auto lines = lines_after_stop();
  std::map<std::string, int> outcomes;
  for (int i = 0; i < kClients; ++i) {
    const auto found = lines.find("K-" + std::to_string(i));
    ASSERT_TRUE(found != lines.end()) << i;
    ASSERT_EQ(found->second.size(), 1u) << i;
    const json& line = found->second[0];
    ++outcomes[line.value("ok", false) ? "ok" : line.value("dropped", "?")];
  }
  EXPECT_EQ(outcomes["ok"], kClients) << "dropped \"client closed\": " << outcomes["client closed"];
}

// A close of the node's own while a read batch waits for acknowledgements:
// how the client brings it about, and whether the stream can still be read.
struct CloseCase {
  const char* name;
  std::uint16_t close_code;
  bool readable;  // acknowledgements after it are still taken
};

class ReadBatchUnderClose : public ReplyEndings, public ::testing::WithParamInterface<CloseCase> {
 protected:
  // The bytes that bring the close about.
  static std::string closing_bytes(const CloseCase& c) {
    for (const BrokenFrame& frame : broken_frames()) {
      if (frame.close_code != c.close_code) continue;
      if (c.close_code == 1009) {
        // The whole message, so what follows it can be read once it is
        // discarded.
        constexpr std::uint64_t kOver = (std::uint64_t{16} << 20) + 1;
        return masked_frame_header(kWsText, true, kOver) + std::string(kOver, 'x');
      }
      if (std::string(frame.name) == "ReservedBit" || std::string(frame.name) == "InvalidUtf8") {
        return frame.bytes;
      }
    }
    return "";
  }
};

void ack(WsTestClient& client, const std::string& batch, const DataFrame& frame) {
  client.send_text(json{{"action", "read_batch_ack"},
                        {"protocol", "v3"},
                        {"batch_id", batch},
                        {"item_id", frame.item_id},
                        {"next_offset", frame.offset + frame.data.size()}}
                       .dump());
}

TEST_P(ReadBatchUnderClose, BatchFinishesWhenTheStreamCanBeReadAndIsCutAtOnceOtherwise) {
  const CloseCase& c = GetParam();
  start();
  write_large_block();
  const std::string closing = closing_bytes(c);
  ASSERT_FALSE(closing.empty());
  WsTestClient client(seconds(30));
  ASSERT_FALSE(client.connect(node_.ws_port()));
  const std::string batch = std::string("under-") + c.name;
  client.send_text(json{{"action", "read_batch"},
                        {"protocol", "v3"},
                        {"batch_id", batch},
                        {"nonce_id", "batch-nonce"},
                        {"request_id", "U-batch"},
                        {"requests", json::array({{{"request_id", "U-item"},
                                                   {"block_id", kLargeBlock}}})}}
                       .dump());
  // The first window of frames, unacknowledged.
  std::vector<DataFrame> unacked;
  while (unacked.size() < 4) {
    const WsMessage message = client.read();
    ASSERT_TRUE(message.ok) << message.error.message();
    if (message.binary) unacked.push_back(decode_data_frame(message.data));
  }
  ASSERT_FALSE(client.send_raw(closing));
  const auto closed_at = Clock::now();
  for (const DataFrame& frame : unacked) ack(client, batch, frame);
  std::string body;
  for (const DataFrame& frame : unacked) body += frame.data;
  bool complete = false;
  const std::uint16_t close_code = read_to_end(client, [&](const WsMessage& message) {
    if (message.binary) {
      const DataFrame frame = decode_data_frame(message.data);
      body += frame.data;
      return ack(client, batch, frame);
    }
    if (json::parse(message.data, nullptr, false).value("action", "") == "read_batch_complete") {
      complete = true;
    }
  });
  const auto close_after = Clock::now() - closed_at;
  EXPECT_EQ(close_code, c.close_code) << node_.stderr_text().substr(0, 3000);
  const auto lines = lines_after_stop();
  ASSERT_EQ(lines.count("U-batch"), 1u);
  ASSERT_EQ(lines.at("U-batch").size(), 1u);
  const json& line = lines.at("U-batch")[0];
  if (c.readable) {
    EXPECT_TRUE(complete) << node_.stderr_text().substr(0, 3000);
    EXPECT_EQ(body.size(), kLargeBytes);
    EXPECT_TRUE(line.value("ok", false)) << line;
  } else {
    EXPECT_FALSE(complete);
    EXPECT_EQ(line.value("error_code", ""), "dropped") << line;
    EXPECT_EQ(line.value("dropped", ""), "closed " + std::to_string(c.close_code)) << line;
    // At once: not after the five seconds a closing node waits for replies.
    EXPECT_LT(close_after, seconds(3));
  }
}

INSTANTIATE_TEST_SUITE_P(Closes, ReadBatchUnderClose,
                         ::testing::Values(CloseCase{"TooLarge", 1009, true},
                                           CloseCase{"ReservedBit", 1002, false},
                                           CloseCase{"InvalidUtf8", 1007, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A WebSocket connection over a plain socket, so that nothing answers the
// node's pings.
class SilentPeer {
 public:
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::string connect(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return "connect failed";
    }
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(upgrade.size())) {
      return "upgrade not sent";
    }
    while (received_.find("\r\n\r\n") == std::string::npos) {
      if (!receive(Clock::now() + seconds(10))) return "no upgrade answer";
    }
    const std::size_t end = received_.find("\r\n\r\n") + 4;
    if (received_.rfind("HTTP/1.1 101", 0) != 0) return received_.substr(0, end);
    received_.erase(0, end);
    return "";
  }

  // Reads until the first ping frame; when it came.
  std::optional<Clock::time_point> first_ping(Clock::time_point until) {
    for (;;) {
      // Frames from the node are unmasked; a ping carries under 126 bytes.
      while (received_.size() >= 2) {
        const auto opcode = static_cast<std::uint8_t>(received_[0]) & 0x0f;
        const std::size_t length = static_cast<std::uint8_t>(received_[1]) & 0x7f;
        if (opcode == kWsPing) return Clock::now();
        if (length >= 126 || received_.size() < 2 + length) break;
        received_.erase(0, 2 + length);
      }
      if (!receive(until)) return std::nullopt;
    }
  }

  // Reads until the node ends the connection; when it did.
  std::optional<Clock::time_point> end(Clock::time_point until) {
    for (;;) {
      if (!receive(until)) return ended_ ? std::optional(Clock::now()) : std::nullopt;
      received_.clear();
    }
  }

 private:
  // Waits for bytes until `until`; false when none came or the connection
  // ended (`ended_`).
  bool receive(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ended_ = false;
  std::string received_;
};

// QEL_PONG_TIMEOUT_MS sets the deadline (default 4000; the node pings as
// often when it is under 30 s).
TEST_F(ReplyEndings, UnansweredPingDropsTheConnectionThePongDeadlineAfterIt) {
  const char* set = std::getenv("QEL_PONG_TIMEOUT_MS");
  const milliseconds deadline(set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 4000);
  start({{"limits.ws_pong_timeout_ms", std::to_string(deadline.count())}});
  SilentPeer peer;
  ASSERT_EQ(peer.connect(node_.ws_port()), "");
  const auto ping = peer.first_ping(Clock::now() + seconds(35));
  ASSERT_TRUE(ping.has_value()) << "no ping within 35 s";
  const auto end = peer.end(*ping + 3 * deadline + seconds(10));
  ASSERT_TRUE(end.has_value()) << "not dropped within three deadlines of the ping";
  const auto after = std::chrono::duration_cast<milliseconds>(*end - *ping);
  std::printf("unanswered ping: dropped %lld ms after it (deadline %lld ms)\n",
              static_cast<long long>(after.count()), static_cast<long long>(deadline.count()));
  // The ping may reach this reader a little after it left.
  EXPECT_GE(after, deadline - milliseconds(500));
  EXPECT_LE(after, deadline + seconds(2));
  EXPECT_TRUE(node_.wait_for_stderr("pong timeout (limit=" + std::to_string(deadline.count()) +
                                    " ms), closing"));
}

}  // namespace reply_endings
}  // namespace qel::test
