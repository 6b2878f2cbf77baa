/*
 * Runs the ping and write deadlines of a SessionLiveness on the real clock against a fake
 * connection, and checks which peers are dropped, when, and with what line. A test sets the fake's
 * flags, starts the pings or the write deadline, and runs the io_context; the hooks hand the flags
 * back whenever liveness asks. A drop notes its time and stops the loop, so those cases end early,
 * while the others run their full time. Timers are given as ping interval, pong timeout and write
 * timeout, and 60s keeps one out of the way, since no run lasts longer than 20s.
 */
#include "transport/session_liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection as liveness sees it, run on one thread until the peer is
// dropped or `run_for` passes.
struct FakeConnection {
  // Only kPong and kBytes are acted out after a ping. The test turns kTakesBytes and kReadingHeld
  // into the flags below, and kNone leaves the ping unanswered.
  enum class Answer { kNone, kPong, kBytes, kTakesBytes, kReadingHeld };

  boost::asio::io_context io;
  Answer answer = Answer::kNone;
  bool writing = false;
  bool waiting_for_piece = false;
  bool takes_bytes = false;  // the peer acknowledges more at every look
  bool reading_held = false;
  std::uint64_t delivered = 0;
  // Moves only when liveness calls restart_progress, so to liveness the socket never seems to take
  // anything by itself.
  Clock::time_point progress = Clock::now();
  int pings = 0;
  std::optional<Clock::time_point> first_ping;
  std::optional<Clock::time_point> dropped_at;
  std::string drop_line;
  std::unique_ptr<SessionLiveness> liveness;

  explicit FakeConnection(SessionLiveness::Timers timers) {
    SessionLiveness::Hooks hooks;
    hooks.keep_alive = [] { return std::shared_ptr<void>(); };
    // The completion is posted instead of called in place, so liveness hears of it after send_ping
    // has returned, as with a real asynchronous write. The peer's answer follows the completion,
    // never precedes it.
    hooks.send_ping = [this](std::function<void(boost::beast::error_code)> done) {
      if (++pings == 1) first_ping = Clock::now();
      boost::asio::post(io, [this, done = std::move(done)] {
        done({});
        if (answer == Answer::kPong) liveness->on_pong();
        if (answer == Answer::kBytes) liveness->on_peer_bytes();
      });
    };
    // More than a ping frame at every look.
    hooks.delivered = [this] { return takes_bytes ? delivered += 100 : delivered; };
    hooks.writing = [this] { return writing; };
    hooks.waiting_for_piece = [this] { return waiting_for_piece; };
    hooks.reading_held = [this] { return reading_held; };
    hooks.last_progress = [this] { return progress; };
    hooks.restart_progress = [this] { progress = Clock::now(); };
    // Stopping the loop makes run_for return at once and keeps a later handler from overwriting
    // the time and line of this drop.
    hooks.drop = [this](const std::string& why) {
      dropped_at = Clock::now();
      drop_line = why;
      io.stop();
    };
    liveness = std::make_unique<SessionLiveness>(io.get_executor(), timers, std::move(hooks));
  }

  void run_for(Clock::duration duration) { io.run_for(duration); }
};

// `dropped` is the expected result and also picks how long the test runs.
struct PongCase {
  const char* name;
  FakeConnection::Answer answer;
  bool dropped;
};

class SessionLivenessPongTest : public ::testing::TestWithParam<PongCase> {};

// Only a peer that neither answers nor reads is dropped, pong_timeout
// after its ping (not some interval later).
TEST_P(SessionLivenessPongTest, UnansweredPingDropsThePeerThePongTimeoutAfterIt) {
  const PongCase& c = GetParam();
  constexpr auto kPongTimeout = 1s;
  FakeConnection connection({20ms, kPongTimeout, 60s});
  connection.answer = c.answer;
  connection.takes_bytes = c.answer == FakeConnection::Answer::kTakesBytes;
  connection.reading_held = c.answer == FakeConnection::Answer::kReadingHeld;
  connection.liveness->start();
  // Several pong deadlines for the peers that keep their connection.
  connection.run_for(c.dropped ? 20s : 3500ms);

  ASSERT_EQ(connection.dropped_at.has_value(), c.dropped) << connection.drop_line;
  // Also checked for the peers that stay, since a run without a ping would prove nothing about
  // them.
  EXPECT_GE(connection.pings, 1);
  if (!c.dropped) return;
  // The interval is 20ms and the timeout 1s, so dozens of pings would fit in between; while one is
  // unanswered, no other may go out.
  EXPECT_EQ(connection.pings, 1);
  // The deadline starts just before the ping is handed on.
  EXPECT_GE(*connection.dropped_at - *connection.first_ping, kPongTimeout - 10ms);
  // Slack for a busy machine, short of a second interval.
  EXPECT_LT(*connection.dropped_at - *connection.first_ping, 3 * kPongTimeout);
  EXPECT_EQ(connection.drop_line, "pong timeout (limit=1000 ms), closing");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SessionLivenessPongTest,
    ::testing::Values(PongCase{"Silent", FakeConnection::Answer::kNone, true},
                      PongCase{"Pong", FakeConnection::Answer::kPong, false},
                      PongCase{"AnyBytes", FakeConnection::Answer::kBytes, false},
                      PongCase{"TakesReplies", FakeConnection::Answer::kTakesBytes, false},
                      PongCase{"ReadingHeldByNode", FakeConnection::Answer::kReadingHeld,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// The pings are stopped before the loop has run at all, so the first one is still pending. The
// 300ms would have covered both the 20ms interval and the 50ms pong timeout.
TEST(SessionLivenessTest, StoppedPingsNeitherPingNorDrop) {
  FakeConnection connection({20ms, 50ms, 60s});
  connection.liveness->start();
  connection.liveness->stop_pings();
  connection.run_for(300ms);
  EXPECT_EQ(connection.pings, 0);
  EXPECT_FALSE(connection.dropped_at.has_value());
}

// `writing` tells whether the write is still under way when liveness asks; the next three flags
// are the possible reasons to spare the peer.
struct WriteCase {
  const char* name;
  bool writing;
  bool takes_bytes;
  bool waiting_for_piece;
  bool reading_held;
  bool dropped;
};

class SessionLivenessWriteTest : public ::testing::TestWithParam<WriteCase> {};

// The socket takes nothing new all along: only bytes the peer acknowledged,
// or a wait that is the node's, keep the connection.
TEST_P(SessionLivenessWriteTest, StalledWriteDropsThePeerUnlessItTakesBytes) {
  const WriteCase& c = GetParam();
  constexpr auto kWriteTimeout = 150ms;
  FakeConnection connection({60s, 60s, kWriteTimeout});
  connection.writing = c.writing;
  connection.takes_bytes = c.takes_bytes;
  connection.waiting_for_piece = c.waiting_for_piece;
  connection.reading_held = c.reading_held;
  // Taken before the write is announced, so the time that call takes can only lengthen the
  // measured span, not shorten it below the timeout.
  const Clock::time_point started = Clock::now();
  connection.liveness->on_write_start();
  connection.run_for(c.dropped ? 20s : 1s);

  ASSERT_EQ(connection.dropped_at.has_value(), c.dropped) << connection.drop_line;
  if (!c.dropped) return;
  EXPECT_GE(*connection.dropped_at - started, kWriteTimeout);
  EXPECT_EQ(connection.drop_line, "write timeout (limit=150 ms), closing");
}

// Each surviving case differs from Stalled in a single flag, so that flag alone must account for
// the peer being kept. WriteEnded covers a deadline that comes due when no write is left.
INSTANTIATE_TEST_SUITE_P(
    Peers, SessionLivenessWriteTest,
    ::testing::Values(WriteCase{"Stalled", true, false, false, false, true},
                      WriteCase{"TakesBytes", true, true, false, false, false},
                      WriteCase{"WaitsForNextPiece", true, false, true, false, false},
                      WriteCase{"ReadingHeldByNode", true, false, false, true, false},
                      WriteCase{"WriteEnded", false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The write stays under way and the peer takes nothing, as in the Stalled case, so only the stop
// can prevent a drop. The run lasts six times the 50ms deadline.
TEST(SessionLivenessTest, StoppedWriteDeadlineDropsNothing) {
  FakeConnection connection({60s, 60s, 50ms});
  connection.writing = true;
  connection.liveness->on_write_start();
  connection.liveness->stop_write_deadline();
  connection.run_for(300ms);
  EXPECT_FALSE(connection.dropped_at.has_value());
}

}  // namespace
}  // namespace qel::transport
