// Senders of every pace against the real node, where nobody waits for
// room: slow and pausing honest clients are received; connections that
// declare large messages and send little make nobody wait; small and large
// messages are answered beside stalled and trickling holders, who are kept
// to their deadline; clients behind a local proxy share the spill space by
// the address it forwards; a largest message ended by an empty frame is
// answered; clients pipelining large writes are answered.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace paced_senders {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

class PacedSenders : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> settings = {}) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
  }

  // A fresh block id for write `n`.
  static std::string block_id(int n) {
    char id[17];
    std::snprintf(id, sizeof(id), "7e00%012x", n);
    return id;
  }

  NodeProcess node_{QEL_BIN_DIR};
};

// Each would have arrived whole well within its deadline; on a node where
// nobody waits for room each is received, whatever its pace or its pauses.
TEST_F(PacedSenders, SlowAndPausingSendersAreReceivedOnAnIdleNode) {
  start();
  struct Case {
    const char* name;
    std::uint64_t body;
    Pace pace;
  };
  const Case cases[] = {
      {"24 KiB/s in one frame", 160 * kKiB, {0, 24 * kKiB}},
      {"200 KiB/s with a 3 s pause", 512 * kKiB, {0, 200 * kKiB, 300 * kKiB, seconds(3)}},
      {"4 KiB frames at 250 KiB/s with a 3 s pause",
       1536 * kKiB, {4 * kKiB, 250 * kKiB, kMiB, seconds(3)}},
      {"4 fragments 2.5 s apart", 1536 * kKiB, {560 * kKiB, 0, 0, milliseconds(0), milliseconds(2500)}},
  };
  std::vector<std::string> replies(std::size(cases));
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    senders.emplace_back([&, i] {
      WsTestClient client(seconds(30));
      if (client.connect(node_.ws_port())) return;
      const std::string request =
          block_write_request(block_id(static_cast<int>(i)), std::string(cases[i].body, 'w')).dump();
      if (send_paced(client, request, cases[i].pace)) return;
      const WsMessage reply = client.read();
      replies[i] = reply.ok ? reply.data : "closed " + std::to_string(reply.close_code);
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json reply = json::parse(replies[i], nullptr, false);
    EXPECT_EQ(reply.is_object() ? reply.value("status", "") : "", "ok")
        << cases[i].name << ": " << replies[i];
  }
  EXPECT_EQ(node_.stderr_text().find("closing 1013"), std::string::npos);
}

// The largest message a connection may send, ended by an empty frame as
// streaming clients end messages.
TEST_F(PacedSenders, LargestMessageEndedByAnEmptyFrameIsAnswered) {
  start();
  WsTestClient client(seconds(30));
  ASSERT_FALSE(client.connect(node_.ws_port()));
  const std::string text = padded_ping(16 * kMiB);
  ASSERT_FALSE(client.send_frame_header(8 * kMiB, false));
  ASSERT_FALSE(client.send_raw(text.substr(0, 8 * kMiB)));
  ASSERT_FALSE(client.send_frame_header(8 * kMiB, false, true));
  ASSERT_FALSE(client.send_raw(text.substr(8 * kMiB)));
  ASSERT_FALSE(client.send_frame_header(0, true, true));
  EXPECT_TRUE(is_pong(client.read())) << node_.stderr_text();
}

// Connections that declare 16 MiB frames and send 2 KiB of them hold the
// 2 KiB and the small read they left pending, nothing more: honest 8 MiB
// messages beside them take about their time alone.
TEST_F(PacedSenders, IdleDeclarersMakeNoHonestMessageWait) {
  start({{"limits.max_buffered_bytes_total", std::to_string(48 * kMiB)}});
  WsTestClient honest(seconds(30));
  ASSERT_FALSE(honest.connect(node_.ws_port()));
  // The same message with nobody else on the node, on this machine now.
  Clock::duration alone{};
  for (int i = 0; i < 2; ++i) {
    const Clock::time_point sent = Clock::now();
    ASSERT_FALSE(send_paced(honest, padded_ping(8 * kMiB), {}));
    ASSERT_TRUE(is_pong(honest.read())) << i;
    alone = std::max(alone, Clock::now() - sent);
  }
  constexpr int kIdle = 60;
  std::vector<std::unique_ptr<WsTestClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<WsTestClient>(seconds(5)));
    const std::string address = "127.0.0." + std::to_string(2 + i % 6);
    ASSERT_FALSE(idle.back()->connect(node_.ws_port(), {}, address)) << address;
    ASSERT_FALSE(idle.back()->send_partial_text(16 * kMiB, std::string(2 * kKiB, ' ')));
  }
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point sent = Clock::now();
    ASSERT_FALSE(send_paced(honest, padded_ping(8 * kMiB), {}));
    EXPECT_TRUE(is_pong(honest.read())) << i;
    // About its time alone; a room held for declared lengths to their
    // deadline made it wait a minute and more.
    const Clock::duration took = Clock::now() - sent;
    EXPECT_LT(took, std::max<Clock::duration>(seconds(5), 4 * alone))
        << i << ": " << std::chrono::duration_cast<milliseconds>(took).count() << " ms, alone "
        << std::chrono::duration_cast<milliseconds>(alone).count() << " ms";
  }
  // Nobody was told to go.
  const std::string log = node_.stderr_text();
  EXPECT_EQ(log.find("gives way"), std::string::npos);
  EXPECT_EQ(log.find("message timeout"), std::string::npos);
}

// Every client behind one local proxy: the spill space tells them apart by
// the address the proxy forwards, as the connection limiter does. One
// client's stalled halves fill memory and the spill space; an honest write
// from another client behind the same proxy takes space back from it and
// is stored (keyed by the proxy's own address, all would be one client,
// and the write refused for a full space).
TEST_F(PacedSenders, ClientsBehindALocalProxyShareByTheForwardedAddress) {
  start({{"limits.max_buffered_bytes_total", std::to_string(64 * kMiB)},
         {"limits.max_spilled_bytes_total", std::to_string(20 * kMiB)},
         {"storage.max_block_bytes", std::to_string(8 * kMiB)}});
  std::vector<std::unique_ptr<WsTestClient>> stalled;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(std::make_unique<WsTestClient>(seconds(2)));
    ASSERT_FALSE(stalled.back()->connect(node_.ws_port(), {{"X-Forwarded-For", "10.1.0.2"}}));
    ASSERT_FALSE(stalled.back()->send_partial_text(16 * kMiB, std::string(14 * kMiB, ' ')));
    // One at a time, so the first two settle in memory and the rest spill:
    // sent at once, all would spill together and leave memory free for the
    // honest write, which would then prove nothing about the shares.
    std::this_thread::sleep_for(milliseconds(300));
  }
  ASSERT_TRUE(node_.wait_for_stderr("the spill space is full", seconds(20))) << node_.stderr_text();
  WsTestClient honest(seconds(30));
  ASSERT_FALSE(honest.connect(node_.ws_port(), {{"X-Forwarded-For", "10.1.0.9"}}));
  const Clock::time_point sent = Clock::now();
  ASSERT_FALSE(send_paced(honest, block_write_request(block_id(50), std::string(6 * kMiB, 'x')).dump(), {}));
  const WsMessage reply = honest.read();
  const json answer = json::parse(reply.data, nullptr, false);
  EXPECT_EQ(answer.is_object() ? answer.value("status", "") : "", "ok")
      << reply.close_code << " " << reply.close_reason;
  EXPECT_LT(Clock::now() - sent, seconds(10));
  EXPECT_NE(node_.stderr_text().find("holds more than its share of the spill space"),
            std::string::npos) << node_.stderr_text();
}

// Two stalled messages of nearly 16 MiB and eight in 4 KiB frames past
// their first MiB fill memory, the rest of them on disk: small messages go
// through meanwhile, and the stallers, whom nobody waits for, end at their
// deadline.
TEST_F(PacedSenders, SmallMessagesAreAnsweredBesideStalledLargeOnes) {
  start({{"limits.max_buffered_bytes_total", std::to_string(48 * kMiB)},
         {"limits.ws_message_timeout_ms", "10000"}});
  std::vector<std::unique_ptr<WsTestClient>> stalled;
  std::vector<std::thread> stallers;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<WsTestClient>(seconds(60)));
    const std::string address = "127.0.0." + std::to_string(2 + i % 5);
    ASSERT_FALSE(stalled.back()->connect(node_.ws_port(), {}, address));
  }
  // How each staller's connection ended, read as soon as it has sent all it
  // meant to: a close read late is answered after the node has let the
  // socket go, and the client then sees its own reply reset.
  std::vector<std::uint16_t> close_codes(10);
  std::vector<std::string> outcomes(10);
  for (int i = 0; i < 10; ++i) {
    WsTestClient& client = *stalled[i];
    stallers.emplace_back([&client, &close_codes, &outcomes, i] {
      const auto send = [&] {
        if (i < 2) {
          client.send_partial_text(16 * kMiB, std::string(16 * kMiB - 300 * kKiB, ' '));
          return;
        }
        // 1.5 MiB of a message in 4 KiB frames, never ended.
        const std::string frame(4 * kKiB, ' ');
        for (std::uint64_t sent = 0; sent < 1536 * kKiB; sent += frame.size()) {
          if (client.send_frame_header(frame.size(), false, sent != 0) || client.send_raw(frame)) {
            return;
          }
        }
      };
      send();
      const WsMessage last = client.read();
      close_codes[i] = last.close_code;
      outcomes[i] = last.close_code != 0 ? std::to_string(last.close_code) : last.error.message();
    });
  }
  std::this_thread::sleep_for(seconds(1));
  BlockClient small;
  ASSERT_EQ(small.connect(node_.ws_port()), "");
  for (int i = 0; i < 20; ++i) {
    const Clock::time_point sent = Clock::now();
    const json reply = small.call(block_write_request(block_id(100 + i), std::string(64 * kKiB, 's')));
    EXPECT_EQ(reply.is_object() ? reply.value("status", "") : "", "ok") << i << ": " << reply;
    EXPECT_LT(Clock::now() - sent, seconds(2)) << i;
  }
  for (std::thread& staller : stallers) staller.join();
  int gave_way = 0;
  std::string seen;
  for (int i = 0; i < 10; ++i) {
    gave_way += close_codes[i] == 1013 ? 1 : 0;
    seen += " " + outcomes[i];
  }
  EXPECT_EQ(gave_way, 0) << seen << "\n" << node_.stderr_text();
  EXPECT_NE(node_.stderr_text().find("message timeout (limit=10000 ms)"), std::string::npos);
}

// Senders that together need more memory than the room and keep sending:
// what memory cannot hold goes to disk and every one is answered; none is
// left to its deadline.
TEST_F(PacedSenders, SendersNeedingMoreThanTheRoomAreAllAnswered) {
  // 32 MiB of memory room; six 12 MiB messages in 4 KiB frames at once.
  start({{"limits.max_buffered_bytes_total", std::to_string(8 * kMiB)},
         {"limits.ws_message_timeout_ms", "60000"}});
  constexpr int kSenders = 6;
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < kSenders; ++i) {
    clients.push_back(std::make_unique<WsTestClient>(seconds(40)));
    const std::string address = "127.0.0." + std::to_string(2 + i);
    ASSERT_FALSE(clients.back()->connect(node_.ws_port(), {}, address));
  }
  std::vector<std::string> outcomes(kSenders);
  std::vector<std::thread> senders;
  const Clock::time_point start_time = Clock::now();
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      send_paced(*clients[i], padded_ping(12 * kMiB), {4 * kKiB});
      const WsMessage reply = clients[i]->read();
      outcomes[i] = is_pong(reply) ? "pong"
                    : reply.close_code != 0 ? std::to_string(reply.close_code)
                                            : reply.error.message();
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(outcomes[i], "pong") << i;
  EXPECT_LT(Clock::now() - start_time, seconds(30));
  EXPECT_EQ(node_.stderr_text().find("message timeout"), std::string::npos);
}

// Connections that send most of a message, then a byte now and then: each
// trickler sends the first part of its message and is then fed one more
// byte every `every` by a thread of its own until stop() or until the node
// closes it.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, Clock::duration every) : port_(port), every_(every) {}
  ~Tricklers() { stop(); }

  // A connection from `address` that declares a `declared` byte frame,
  // sends `sent` of it and trickles; false if it could not start.
  bool add(const std::string& address, std::uint64_t declared, std::uint64_t sent) {
    auto client = std::make_unique<WsTestClient>(seconds(60));
    if (client->connect(port_, {}, address)) return false;
    WsTestClient& c = *client;
    clients_.push_back(std::move(client));
    threads_.emplace_back([this, &c, declared, sent] {
      if (c.send_partial_text(declared, std::string(sent, ' '))) return;
      while (!stopping_.load()) {
        std::this_thread::sleep_for(every_);
        if (stopping_.load() || c.send_raw(" ")) return;
      }
    });
    return true;
  }
  void stop() {
    stopping_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  const std::uint16_t port_;
  const Clock::duration every_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<WsTestClient>> clients_;
  std::vector<std::thread> threads_;
};

// Holders of 1 MiB and 16 MiB messages that, once they sent most of their
// message, bring a byte every 1.9 s, filling memory: honest writes of every
// size beside them are stored in about their own time, from disk where
// memory is full, and nobody is told to go.
TEST_F(PacedSenders, TricklingHoldersMakeNoHonestWriteWait) {
  // 32 MiB of memory room; deadline 40 s.
  start({{"limits.max_buffered_bytes_total", std::to_string(48 * kMiB)},
         {"limits.ws_message_timeout_ms", "40000"},
         {"storage.max_block_bytes", std::to_string(8 * kMiB)}});
  Tricklers tricklers(node_.ws_port(), milliseconds(1900));
  // Ten of 1 MiB, three of 16 MiB: more than memory holds.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(tricklers.add("127.0.0." + std::to_string(2 + i % 4), kMiB, kMiB - 4 * kKiB));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tricklers.add("127.0.0." + std::to_string(6 + i), 16 * kMiB,
                              16 * kMiB - 300 * kKiB));
  }
  std::this_thread::sleep_for(seconds(1));
  const std::uint64_t sizes[] = {64 * kKiB, 512 * kKiB, kMiB, 8 * kMiB};
  std::vector<std::string> outcomes(std::size(sizes));
  std::vector<Clock::duration> took(std::size(sizes));
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    writers.emplace_back([&, i] {
      BlockClient client;
      if (!client.connect(node_.ws_port()).empty()) return;
      const Clock::time_point sent = Clock::now();
      const json reply = client.call(
          block_write_request(block_id(200 + static_cast<int>(i)), std::string(sizes[i], 'h')));
      took[i] = Clock::now() - sent;
      outcomes[i] = reply.is_object() ? reply.value("status", "") : reply.dump();
    });
  }
  for (std::thread& writer : writers) writer.join();
  tricklers.stop();
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(outcomes[i], "ok") << sizes[i];
    // Holders kept to their deadline, each holding its whole frame, made
    // it 40 s.
    EXPECT_LT(took[i], seconds(10))
        << sizes[i] << ": " << std::chrono::duration_cast<milliseconds>(took[i]).count() << " ms";
  }
  EXPECT_EQ(node_.stderr_text().find("message gives way"), std::string::npos);
}

// Messages that send their first MiB, then one byte of a 4 MiB continuation
// and nothing more, beside two holders of nearly 16 MiB: small writes go
// through meanwhile.
TEST_F(PacedSenders, MessagesHeldAtTheCrossingLeaveSmallWritesBe) {
  start({{"limits.max_buffered_bytes_total", std::to_string(48 * kMiB)},
         {"limits.ws_message_timeout_ms", "40000"}});
  std::vector<std::unique_ptr<WsTestClient>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<WsTestClient>(seconds(60)));
    ASSERT_FALSE(held.back()->connect(node_.ws_port(), {}, "127.0.0." + std::to_string(2 + i % 4)));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(held[i]->send_partial_text(16 * kMiB, std::string(16 * kMiB - 300 * kKiB, ' ')));
  }
  std::this_thread::sleep_for(milliseconds(300));
  std::vector<std::thread> crossing;
  for (int i = 2; i < 16; ++i) {
    crossing.emplace_back([&client = *held[i]] {
      if (client.send_frame_header(kMiB, false) || client.send_raw(std::string(kMiB, ' '))) return;
      if (client.send_frame_header(4 * kMiB, false, true)) return;
      client.send_raw(" ");
    });
  }
  for (std::thread& thread : crossing) thread.join();
  std::this_thread::sleep_for(milliseconds(500));
  BlockClient small;
  ASSERT_EQ(small.connect(node_.ws_port()), "");
  for (int i = 0; i < 10; ++i) {
    const std::uint64_t size = i % 2 == 0 ? 64 * kKiB : 256 * kKiB;
    const Clock::time_point sent = Clock::now();
    const json reply = small.call(block_write_request(block_id(300 + i), std::string(size, 's')));
    EXPECT_EQ(reply.is_object() ? reply.value("status", "") : "", "ok") << i << ": " << reply;
    EXPECT_LT(Clock::now() - sent, seconds(5)) << i;
  }
}

// Clients, each from its own address, pipelining three 14.7 MiB writes and
// a read, together beyond the memory room and the node's budget: each
// request is answered (stored, or refused for the full budget); none is
// told to go or left to its deadline.
TEST_F(PacedSenders, ClientsPipeliningLargeWritesAreAllAnswered) {
  start({{"limits.max_buffered_bytes_total", std::to_string(32 * kMiB)},
         {"limits.ws_message_timeout_ms", "60000"},
         {"storage.max_block_bytes", std::to_string(12 * kMiB)}});
  BlockClient writer;
  ASSERT_EQ(writer.connect(node_.ws_port()), "");
  ASSERT_EQ(writer.call(block_write_request(block_id(400), std::string(kMiB, 'r')))["status"], "ok");
  constexpr int kClients = 4;
  const std::string body(11 * kMiB, 'p');
  const std::string read = block_read_request(block_id(400)).dump();
  std::vector<std::string> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Each client writes its block three times over.
      const std::string write = block_write_request(block_id(410 + c), body).dump();
      WsTestClient client(seconds(40));
      if (client.connect(node_.ws_port(), {}, "127.0.0." + std::to_string(2 + c))) return;
      for (int w = 0; w < 3; ++w) client.send_text(write);
      client.send_text(read);
      for (int r = 0; r < 4; ++r) {
        const WsMessage reply = client.read();
        if (!reply.ok) {
          outcomes[c] += reply.close_code == 1013 ? " 1013" : " lost: " + reply.error.message();
          return;
        }
        const json answer = json::parse(reply.data, nullptr, false);
        outcomes[c] += answer.value("status", "") == "ok" ? " ok"
                       : answer.contains("error")         ? " " + answer["error"].value("code", "?")
                                                          : " ?";
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) {
    std::istringstream words(outcomes[c]);
    int told = 0;
    for (std::string word; words >> word;) {
      EXPECT_TRUE(word == "ok" || word == "SERVICE_UNAVAILABLE") << c << ":" << outcomes[c];
      ++told;
    }
    EXPECT_EQ(told, 4) << c << ":" << outcomes[c];
  }
  EXPECT_EQ(node_.stderr_text().find("message timeout"), std::string::npos);
}

}  // namespace paced_senders
}  // namespace qel::test
