// Messages produced as they are written (WsSession::send_stream): one
// message in frames, in its place in the queue, holding two pieces at most
// whatever the client does.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "tests/support/ws_test_client.h"
#include "tests/transport/ws_test_server.h"
#include "transport/ws_session.h"

namespace qel::transport {
namespace {

using test::WsTestClient;
using test::WsTestServer;
using Piece = OutgoingStream::Piece;

constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::uint64_t kReserved = 2 * kPieceBytes;

// What a test's streams did, shared with them.
struct Tally {
  std::atomic<int> pieces{0};
  std::atomic<int> alive{0};     // streams not yet let go
  std::atomic<std::int64_t> held{0};  // every session's account together
};

// A stream of `pieces` pieces of kPieceBytes, piece i filled with 'a' + i % 26;
// `fail_at` (from 1) fails that piece.
OutgoingStream counted_stream(const std::shared_ptr<Tally>& tally, int pieces,
                              boost::asio::any_io_executor filler, int fail_at = 0) {
  struct Source {
    explicit Source(std::shared_ptr<Tally> t) : tally(std::move(t)) { tally->alive.fetch_add(1); }
    ~Source() { tally->alive.fetch_sub(1); }
    std::shared_ptr<Tally> tally;
    int made = 0;
  };
  auto source = std::make_shared<Source>(tally);
  OutgoingStream stream;
  stream.filler = std::move(filler);
  stream.preview = "preview";
  stream.next = [source, pieces, fail_at](std::string& piece) {
    source->tally->pieces.fetch_add(1);
    const int i = source->made++;
    if (i + 1 == fail_at) return Piece::failed;
    piece.assign(kPieceBytes, static_cast<char>('a' + i % 26));
    return i + 1 == pieces ? Piece::last : Piece::more;
  };
  return stream;
}

std::string expected_text(int pieces) {
  std::string text;
  for (int i = 0; i < pieces; ++i) text.append(kPieceBytes, static_cast<char>('a' + i % 26));
  return text;
}

class WsSessionStream : public ::testing::Test {
 protected:
  // A server whose sessions answer "stream N" with a stream of N pieces
  // between the texts "before" and "after" (the filler: the pool with
  // "pool", else the strand); "fail N M" fails piece M.
  explicit WsSessionStream(WsTimers timers = {}) {
    WsTestServer::Setup setup;
    setup.options.session_timers = timers;
    setup.options.write_queue_max_bytes = 1 << 20;
    setup.options.outbound_hook = [tally = tally_](std::int64_t delta) {
      tally->held.fetch_add(delta);
      return true;
    };
    setup.handlers.on_text = [this](const WsSession::Pointer& session, std::string text) {
      const bool pool = text.find("pool") != std::string::npos;
      int pieces = 0;
      int fail_at = 0;
      std::sscanf(text.c_str(), "%*s %d %d", &pieces, &fail_at);
      session->send_text("before");
      ASSERT_TRUE(session->outbound()->try_add(kReserved));
      session->send_stream(
          counted_stream(tally_, pieces,
                         pool ? pool_.get_executor() : boost::asio::any_io_executor(), fail_at),
          kReserved);
      session->send_text("after");
    };
    server_ = std::make_unique<WsTestServer>(setup);
  }
  ~WsSessionStream() override {
    // The pool's last job may hold a session: it goes while the server's
    // context stands.
    pool_.join();
    server_.reset();
  }

  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
  boost::asio::thread_pool pool_{2};
  std::unique_ptr<WsTestServer> server_;
};

TEST_F(WsSessionStream, IsOneMessageInItsPlaceWhereverItsPiecesAreMade) {
  WsTestClient client;
  ASSERT_FALSE(client.connect(server_->port()));
  const struct {
    const char* request;
    int pieces;
  } cases[] = {{"stream 1", 1}, {"stream 40", 40}, {"pool 40", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    client.send_text(c.request);
    EXPECT_EQ(client.read().data, "before");
    const test::WsMessage streamed = client.read();
    ASSERT_TRUE(streamed.ok) << streamed.error.message();
    EXPECT_FALSE(streamed.binary);
    EXPECT_TRUE(streamed.data == expected_text(c.pieces));
    EXPECT_EQ(client.read().data, "after");
  }
  EXPECT_TRUE(WsTestServer::wait_for([&] { return tally_->held.load() == 0; }));
  EXPECT_EQ(tally_->alive.load(), 0);
}

// A client that stops reading holds the pieces in the socket and two in
// memory: no more are made. Closing mid-message, it lets the rest go.
TEST_F(WsSessionStream, AClientThatStopsReadingOrClosesMidMessageStopsThePieces) {
  WsTestClient client;
  client.set_receive_buffer(4096);
  ASSERT_FALSE(client.connect(server_->port()));
  client.send_text("pool 100000");
  ASSERT_TRUE(WsTestServer::wait_for([&] { return tally_->pieces.load() > 2; }));
  // The socket's buffers fill; then nothing more is made.
  int before = -1;
  for (int settled = 0; settled < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = tally_->pieces.load();
    settled = now == before ? settled + 1 : 0;
    before = now;
  }
  EXPECT_LT(before, 200) << "pieces made for a client that reads nothing";
  EXPECT_EQ(tally_->alive.load(), 1);
  EXPECT_LE(tally_->held.load(), static_cast<std::int64_t>(kReserved + 64));
  client.reset();
  EXPECT_TRUE(WsTestServer::wait_for([&] { return server_->closes.load() == 1; }));
  EXPECT_TRUE(WsTestServer::wait_for(
      [&] { return tally_->alive.load() == 0 && tally_->held.load() == 0; }));
  EXPECT_LE(tally_->pieces.load(), before + 1);
}

// A piece that cannot be made ends the connection: the message cannot be
// finished, and the client must not take its start for a whole reply.
TEST_F(WsSessionStream, APieceThatFailsDropsTheConnection) {
  WsTestClient client;
  ASSERT_FALSE(client.connect(server_->port()));
  testing::internal::CaptureStderr();
  client.send_text("pool 10 3");
  EXPECT_EQ(client.read().data, "before");
  EXPECT_FALSE(client.read().ok);
  EXPECT_TRUE(WsTestServer::wait_for([&] { return server_->closes.load() == 1; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("reply could not be produced, closing"), std::string::npos) << err;
  EXPECT_TRUE(WsTestServer::wait_for(
      [&] { return tally_->alive.load() == 0 && tally_->held.load() == 0; }));
}

class WsSessionStreamDeadline : public WsSessionStream {
 protected:
  static WsTimers short_write_timeout() {
    WsTimers timers;
    timers.write_timeout = std::chrono::milliseconds(300);
    return timers;
  }
  WsSessionStreamDeadline() : WsSessionStream(short_write_timeout()) {}
};

// The write deadline holds for a streamed message as for any: a client that
// takes nothing is dropped, and the stream let go.
TEST_F(WsSessionStreamDeadline, AClientThatTakesNothingIsDroppedAtTheWriteDeadline) {
  WsTestClient client;
  client.set_receive_buffer(4096);
  ASSERT_FALSE(client.connect(server_->port()));
  testing::internal::CaptureStderr();
  client.send_text("stream 100000");
  EXPECT_TRUE(WsTestServer::wait_for([&] { return server_->closes.load() == 1; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("write timeout (limit=300 ms), closing"), std::string::npos) << err;
  EXPECT_TRUE(WsTestServer::wait_for(
      [&] { return tally_->alive.load() == 0 && tally_->held.load() == 0; }));
}

}  // namespace
}  // namespace qel::transport

namespace qel::transport {
namespace {

// Past the node's budget for replies, a connection with replies queued reads
// no more requests until they have gone; within it, it reads on.
TEST(WsSessionDrain, PastTheNodesBudgetRequestsWaitUntilQueuedRepliesHaveGone) {
  for (const bool within : {true, false}) {
    SCOPED_TRACE(within ? "within the budget" : "past the budget");
    std::atomic<int> received{0};
    // The session asks whether the node is within its budget (delta 0)
    // before it reads on while replies are queued.
    std::atomic<int> refused_reads{0};
    WsTestServer::Setup setup;
    setup.options.outbound_hook = [within, &refused_reads](std::int64_t delta) {
      if (delta == 0 && !within) refused_reads.fetch_add(1);
      return delta != 0 || within;
    };
    setup.handlers.on_text = [&](const WsSession::Pointer& session, std::string text) {
      received.fetch_add(1);
      if (text == "big") session->send_text(std::string(8 << 20, 'b'));
    };
    WsTestServer server(setup);
    WsTestClient client(std::chrono::seconds(20));
    client.set_receive_buffer(4096);
    ASSERT_FALSE(client.connect(server.port()));
    client.send_text("big");
    for (int i = 0; i < 3; ++i) client.send_text("next");
    if (within) {
      // All are read while the large reply still waits for the client.
      EXPECT_TRUE(WsTestServer::wait_for([&] { return received.load() == 4; }));
    } else {
      // Once refused, the session reads nothing until the reply has gone,
      // which the client has not read.
      ASSERT_TRUE(WsTestServer::wait_for([&] { return refused_reads.load() != 0; }));
      EXPECT_EQ(received.load(), 1);
    }
    const test::WsMessage reply = client.read();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.data.size(), std::size_t{8} << 20);
    EXPECT_TRUE(WsTestServer::wait_for([&] { return received.load() == 4; }));
  }
}

}  // namespace
}  // namespace qel::transport
