// The I/O loop outlives throwing handlers; the signal drain stops the node
// in order, once.

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/io_loop.h"
#include "app/signal_drain.h"

namespace qel::app {
namespace {

TEST(IoLoop, ThrowingHandlersAreLoggedAndTheContextRunsOn) {
  boost::asio::io_context io;
  std::ostringstream err;
  bool later_ran = false;
  boost::asio::post(io, [] { throw std::runtime_error("boom"); });
  boost::asio::post(io, [] { throw 42; });
  boost::asio::post(io, [&] {
    later_ran = true;
    io.stop();
  });
  // Keeps run() from returning when the queue empties between handlers.
  auto guard = boost::asio::make_work_guard(io);
  run_io_loop(io, err);
  EXPECT_TRUE(later_ran);
  EXPECT_EQ(err.str(),
            "io_ctx: uncaught exception: boom\n"
            "io_ctx: unknown uncaught exception\n");
}

TEST(IoLoop, ReturnsWhenTheContextRunsOutOfWork) {
  boost::asio::io_context io;
  std::ostringstream err;
  int runs = 0;
  boost::asio::post(io, [&] { ++runs; });
  run_io_loop(io, err);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(err.str().empty());
}

class SignalDrainTest : public ::testing::Test {
 protected:
  DrainActions recording_actions() {
    DrainActions actions;
    actions.begin_drain = [this] { steps_.push_back("begin_drain"); };
    actions.stop_accepting = [this] { steps_.push_back("stop_accepting"); };
    actions.stop_http = [this] {
      steps_.push_back(io_.stopped() ? "stop_http after io stop" : "stop_http");
    };
    actions.stop_pools = [this] {
      steps_.push_back(io_.stopped() ? "stop_pools after io stop" : "stop_pools");
    };
    return actions;
  }

  boost::asio::io_context io_;
  std::ostringstream out_;
  std::vector<std::string> steps_;
};

TEST_F(SignalDrainTest, FirstSignalDrainsThenTheTimerStopsEverythingInOrder) {
  SignalDrain drain(io_, recording_actions(), out_, std::chrono::milliseconds(50));
  drain.arm();
  // Both signals arrive before the loop runs: only the first counts.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  std::ostringstream err;
  run_io_loop(io_, err);  // returns once stop_servers stopped the context

  EXPECT_EQ(out_.str(), "\nСигнал 15, drain...\n");
  EXPECT_THAT(steps_, ::testing::ElementsAre("begin_drain", "stop_accepting", "stop_http",
                                             "stop_pools after io stop"));
}

TEST_F(SignalDrainTest, NothingHappensBeforeTheDelayHasPassed) {
  SignalDrain drain(io_, recording_actions(), out_, std::chrono::hours(1));
  drain.on_signal({}, SIGINT);
  io_.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(out_.str(), "\nСигнал 2, drain...\n");
  EXPECT_THAT(steps_, ::testing::ElementsAre("begin_drain", "stop_accepting"));
}

TEST_F(SignalDrainTest, CancelledWaitDoesNothing) {
  SignalDrain drain(io_, recording_actions(), out_, std::chrono::milliseconds(1));
  drain.on_signal(boost::asio::error::operation_aborted, SIGTERM);
  io_.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(out_.str().empty());
  EXPECT_TRUE(steps_.empty());
}

TEST_F(SignalDrainTest, HugeDelaySaturatesInsteadOfFiringAtOnce) {
  SignalDrain drain(io_, recording_actions(), out_, std::chrono::nanoseconds::max());
  drain.on_signal({}, SIGTERM);
  io_.run_for(std::chrono::milliseconds(20));
  EXPECT_THAT(steps_, ::testing::ElementsAre("begin_drain", "stop_accepting"));
}

}  // namespace
}  // namespace qel::app
