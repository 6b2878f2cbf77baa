// A session closed for a reason of the node's own answers every request it
// had taken before its close frame, and cuts only what the answer deadline
// leaves unanswered.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ws_test_client.h"
#include "tests/transport/answering_peer.h"
#include "tests/transport/ws_test_server.h"
#include "transport/ws_session.h"

namespace qel::transport {
namespace {

using qel::test::WsTestClient;
using qel::test::AnsweringPeer;
using qel::test::WsTestServer;

TEST(WsSessionCloseWhenAnswered, RepliesToWhatWasTakenGoOutBeforeTheCloseFrame) {
  AnsweringPeer peer;
  WsTestServer server(peer.setup());
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  for (const char* text : {"hold:a", "echo", "hold:b", "close", "after"}) client.send_text(text);
  ASSERT_TRUE(WsTestServer::wait_for([&] { return peer.saw("close"); }));
  EXPECT_EQ(client.read().data, "re:echo");
  // The connection waits for the two held requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  peer.answer_held();
  EXPECT_EQ(client.read().data, "re:a");
  EXPECT_EQ(client.read().data, "re:b");
  const auto end = client.read();
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.close_code, 1013);
  EXPECT_EQ(end.close_reason, "bye");
  // What came after the close was read and dropped, never handed on.
  EXPECT_FALSE(peer.saw("after"));
}

TEST(WsSessionCloseWhenAnswered, AClosedSessionWithNothingOpenClosesAtOnce) {
  AnsweringPeer peer;
  WsTestServer server(peer.setup());
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("close");
  const auto end = client.read();
  EXPECT_EQ(end.close_code, 1013);
}

// The deadline is the write deadline when that is shorter than five
// seconds; what is still unanswered then is cut and counted.
TEST(WsSessionCloseWhenAnswered, TheAnswerDeadlineCutsWhatIsLeftAndCountsIt) {
  AnsweringPeer peer;
  WsTimers timers;
  timers.write_timeout = std::chrono::milliseconds(300);
  WsTestServer server(peer.setup(timers));
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  testing::internal::CaptureStderr();
  for (const char* text : {"hold:a", "hold:b", "close"}) client.send_text(text);
  const auto end = client.read();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(end.close_code, 1013);
  EXPECT_NE(log.find("answer deadline (limit=300 ms): 2 replies cut, closing 1013"),
            std::string::npos)
      << log;
  // Answers after the cut go nowhere.
  peer.answer_held();
  EXPECT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
}

}  // namespace
}  // namespace qel::transport
