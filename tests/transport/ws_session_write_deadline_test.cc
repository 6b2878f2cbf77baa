// Replies a client does not take: the session drops a peer whose queued
// replies stop reaching the socket, and one whose ping waits behind them
// unanswered, giving their bytes back; a peer that reads, however slowly,
// keeps its connection and gets everything.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ws_test_client.h"
#include "tests/transport/ws_test_server.h"
#include "transport/ws_session.h"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using test::WsMessage;
using test::WsTestClient;
using test::WsTestServer;

// Two replies far larger than what the kernel buffers on loopback, so the
// second waits in the session's queue behind the first.
constexpr std::size_t kReplyBytes = 8 << 20;
constexpr int kReplies = 2;

struct StalledReplyCase {
  const char* name;
  bool reads;  // slowly; otherwise never
  std::chrono::milliseconds write_timeout;
  std::chrono::milliseconds pong_timeout;
  const char* closing_line;  // expected on standard error; none when reading
};

class WsSessionWriteDeadlineTest : public ::testing::TestWithParam<StalledReplyCase> {};

TEST_P(WsSessionWriteDeadlineTest, PeerThatTakesNoRepliesIsDroppedAndOneThatReadsIsServed) {
  const StalledReplyCase& c = GetParam();
  std::shared_ptr<OutboundAccount> account;
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string text) {
    if (std::string_view(text) != "go") return session->send_text("re " + text);
    for (int i = 0; i < kReplies; ++i) {
      session->send_binary(std::vector<std::uint8_t>(kReplyBytes, static_cast<std::uint8_t>(i)));
    }
  };
  WsTestServer::Setup setup{handlers};
  setup.options.session_timers.write_timeout = c.write_timeout;
  setup.options.session_timers.pong_timeout = c.pong_timeout;
  setup.options.session_timers.ping_interval = std::min<std::chrono::milliseconds>(
      c.pong_timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                          WsTimers{}.ping_interval));
  setup.on_open = [&](const WsSession::Pointer& session) { account = session->outbound(); };
  WsTestServer server(setup);
  testing::internal::CaptureStderr();
  WsTestClient client(30s);
  client.set_receive_buffer(c.reads ? 64 * 1024 : 4096);
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("go");

  if (c.reads) {
    // About 3 MiB/s at most: each reply takes seconds, longer than either
    // deadline.
    for (int i = 0; i < kReplies; ++i) {
      const WsMessage reply = client.read_slowly(64 * 1024, 20ms);
      ASSERT_TRUE(reply.ok) << i << " " << reply.error.message() << " "
                            << testing::internal::GetCapturedStderr();
      EXPECT_EQ(reply.data, std::string(kReplyBytes, static_cast<char>(i)));
    }
    client.send_text("still there");
    EXPECT_EQ(client.read().data, "re still there");
    EXPECT_EQ(server.closes.load(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return;
  }
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }, 30s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string("]: ") + c.closing_line), std::string::npos) << err;
  ASSERT_TRUE(account);
  EXPECT_TRUE(WsTestServer::wait_for([&] { return account->held() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsSessionWriteDeadlineTest,
    ::testing::Values(
        StalledReplyCase{"NeverReads", false, 300ms, 30s,
                         "write timeout (limit=300 ms), closing"},
        // The ping cannot be written behind the stalled reply; its deadline
        // runs all the same.
        StalledReplyCase{"NeverReadsNorAnswersThePingBehindTheReplies", false, 60s, 300ms,
                         "pong timeout (limit=300 ms), closing"},
        // Each read moves bytes, and the ping waiting behind the replies is
        // no verdict on a peer that takes them. The deadlines leave a busy
        // machine room to pause the reader; each reply still outlasts both.
        StalledReplyCase{"ReadsSlowly", true, 2000ms, 1000ms, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::transport
