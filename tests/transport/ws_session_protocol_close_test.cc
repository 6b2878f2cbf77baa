// A message that breaks the protocol (the stream fails the connection inside
// its read: 1002, 1007) or that is too long (1009) closes the session only
// once every request taken before it is answered, as the node's other closes
// do; frames still to go then go out under the failed stream.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/ws_frame_header.h"
#include "tests/support/ws_test_client.h"
#include "tests/transport/answering_peer.h"
#include "tests/transport/broken_frames.h"
#include "tests/transport/ws_test_server.h"
#include "transport/ws_session.h"

namespace qel::transport {
namespace {

using qel::test::AnsweringPeer;
using qel::test::BrokenFrame;
using qel::test::WsTestClient;
using qel::test::WsTestServer;

// The session has no outward sign of having read the broken frame before
// its replies come: the test gives it time, and the order of what the
// client receives holds either way.
void let_the_frame_be_read() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

class WsSessionProtocolClose : public ::testing::TestWithParam<BrokenFrame> {};

TEST_P(WsSessionProtocolClose, RepliesToWhatWasTakenGoOutBeforeTheClose) {
  AnsweringPeer peer;
  peer.gate.set_value();
  WsTestServer server(peer.setup());
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  for (const char* text : {"hold:a", "echo", "hold:b", "stream:c"}) client.send_text(text);
  ASSERT_TRUE(WsTestServer::wait_for([&] { return peer.saw("stream:c"); }));
  testing::internal::CaptureStderr();
  ASSERT_FALSE(client.send_raw(GetParam().bytes));
  let_the_frame_be_read();
  peer.answer_held();
  for (const char* reply : {"re:echo", "re:a", "re:b", "c1c2c3"}) {
    const auto message = client.read();
    ASSERT_TRUE(message.ok) << reply << ": " << message.error.message();
    EXPECT_EQ(message.data, reply);
  }
  const auto end = client.read();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.close_code, GetParam().close_code) << end.close_reason << "\n" << log;
  EXPECT_NE(log.find("closing " + std::to_string(GetParam().close_code)), std::string::npos)
      << log;
  // The session ends, the 1009 peer's included, though it is still inside
  // its message and sends no more.
  EXPECT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(BrokenFrames, WsSessionProtocolClose,
                         ::testing::ValuesIn(test::broken_frames()),
                         [](const auto& info) { return std::string(info.param.name); });

// A streamed reply half written when the stream fails goes on in
// continuation frames: the client reads it whole.
TEST(WsSessionProtocolCloseStream, AReplyHalfWrittenIsFinishedUnderTheFailedStream) {
  AnsweringPeer peer;
  WsTestServer server(peer.setup());
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("stream:c");
  ASSERT_TRUE(WsTestServer::wait_for([&] { return peer.saw("stream:c"); }));
  peer.answer_held();
  // The first piece is out, the second waits.
  ASSERT_TRUE(WsTestServer::wait_for([&] { return peer.second_asked.load(); }));
  std::string reserved_bit = test::masked_frame_header(test::kWsText, true, 1) + "x";
  reserved_bit[0] = static_cast<char>(reserved_bit[0] | 0x40);
  ASSERT_FALSE(client.send_raw(reserved_bit));
  let_the_frame_be_read();
  peer.gate.set_value();
  const auto reply = client.read();
  ASSERT_TRUE(reply.ok) << reply.error.message();
  EXPECT_EQ(reply.data, "c1c2c3");
  const auto end = client.read();
  EXPECT_EQ(end.close_code, 1002);
  EXPECT_EQ(end.close_reason, "Protocol error: The WebSocket frame contained illegal reserved bits");
}

// The peer's own close is answered at once: what it left unanswered is
// dropped, as before.
TEST(WsSessionProtocolCloseStream, APeersCloseIsAnsweredAtOnceWhileARequestIsHeld) {
  AnsweringPeer peer;
  peer.gate.set_value();
  WsTestServer server(peer.setup());
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  client.send_text("hold:a");
  ASSERT_TRUE(WsTestServer::wait_for([&] { return peer.saw("hold:a"); }));
  // A close frame with code 1000.
  ASSERT_FALSE(client.send_raw(test::masked_frame_header(0x8, true, 2) + "\x03\xe8"));
  const auto end = client.read();
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.close_code, 1000);
  EXPECT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
  peer.answer_held();
}

}  // namespace
}  // namespace qel::transport
