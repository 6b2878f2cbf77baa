// The I/O loop outlives throwing handlers; the context pool keeps each
// context on one thread and stops them all; the signal drain stops the node
// in order, once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/io_context_pool.h"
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

// The connections' contexts of the pool, in the order next() hands them out.
std::vector<boost::asio::io_context*> connection_contexts_of(IoContextPool& pool) {
  std::vector<boost::asio::io_context*> contexts;
  for (std::size_t i = 1; i < pool.size(); ++i) contexts.push_back(&pool.next());
  return contexts;
}

// Runs `job` on `context` and waits for it.
template <typename Job>
auto run_on(boost::asio::io_context& context, Job job) {
  std::packaged_task<decltype(job())()> task(std::move(job));
  auto result = task.get_future();
  boost::asio::post(context, std::move(task));
  return result.get();
}

TEST(IoContextPool, ConnectionsGoRoundTheOtherContextsAndEachKeepsOneThread) {
  IoContextPool pool(3);
  std::ostringstream err;
  pool.start_threads(err);
  std::thread main_thread([&] { pool.run_main(err); });

  auto picked = connection_contexts_of(pool);
  EXPECT_EQ(connection_contexts_of(pool), picked);
  EXPECT_EQ(std::set(picked.begin(), picked.end()).size(), 2u);
  EXPECT_EQ(std::count(picked.begin(), picked.end(), &pool.main()), 0);
  picked.push_back(&pool.main());
  std::map<boost::asio::io_context*, std::set<std::thread::id>> threads_of;
  for (int round = 0; round < 20; ++round) {
    for (boost::asio::io_context* context : picked) {
      threads_of[context].insert(run_on(*context, [] { return std::this_thread::get_id(); }));
    }
  }
  ASSERT_EQ(threads_of.size(), 3u);
  std::set<std::thread::id> all;
  for (const auto& [context, ids] : threads_of) {
    EXPECT_EQ(ids.size(), 1u) << "a context ran on several threads";
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 3u) << "two contexts shared a thread";
  EXPECT_EQ(threads_of[&pool.main()], std::set<std::thread::id>{main_thread.get_id()});

  pool.stop();
  main_thread.join();
  pool.join();
  EXPECT_TRUE(err.str().empty());
}

TEST(IoContextPool, ConnectionsPassOverAContextWhoseThreadIsKeptBusy) {
  IoContextPool pool(3);
  std::ostringstream err;
  pool.start_threads(err);
  std::thread main_thread([&] { pool.run_main(err); });
  const auto contexts = connection_contexts_of(pool);
  for (boost::asio::io_context* context : contexts) run_on(*context, [] { return 0; });
  // A look that finds every thread's account, then one thread kept busy
  // (running, or waiting for a core on a loaded machine: both count) for
  // the whole of the next window.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pool.next();
  std::atomic<bool> stop{false};
  boost::asio::post(*contexts[0], [&stop] {
    while (!stop.load()) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(&pool.next(), contexts[1]) << i;

  stop.store(true);
  pool.stop();
  main_thread.join();
  pool.join();
  EXPECT_TRUE(err.str().empty());
}

TEST(IoContextPool, WithOneThreadConnectionsShareTheMainContext) {
  for (const std::uint32_t threads : {0u, 1u}) {
    IoContextPool pool(threads);
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(&pool.next(), &pool.main());
    std::ostringstream err;
    pool.start_threads(err);
    bool ran = false;
    boost::asio::post(pool.next(), [&] {
      ran = true;
      pool.stop();
    });
    pool.run_main(err);
    pool.join();
    EXPECT_TRUE(ran);
  }
}

TEST(IoContextPool, IdleContextsWaitForWorkAndAThrowingHandlerEndsNoThread) {
  IoContextPool pool(2);
  std::ostringstream err;
  pool.start_threads(err);
  boost::asio::io_context& other = pool.next();
  ASSERT_NE(&other, &pool.main());
  // Nothing was queued when its thread started: it must still be running.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  boost::asio::post(other, [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(run_on(other, [] { return 7; }), 7);
  pool.stop();
  pool.join();
  EXPECT_EQ(err.str(), "io_ctx: uncaught exception: boom\n");
}

// A handler left in one context may own what belongs to another: a
// session's socket and timers live on its connection's context while a
// store or relay completion queued on the main one holds the session.
// The sanitizer build sees the use after free this used to be.
TEST(IoContextPool, HandlersLeftQueuedMayOwnAnotherContextsObjects) {
  auto pool = std::make_unique<IoContextPool>(3);
  auto contexts = connection_contexts_of(*pool);
  contexts.push_back(&pool->main());
  for (boost::asio::io_context* owner : contexts) {
    for (boost::asio::io_context* home : contexts) {
      if (owner == home) continue;
      auto timer = std::make_shared<boost::asio::steady_timer>(*home, std::chrono::hours(1));
      timer->async_wait([timer](const boost::system::error_code&) {});
      boost::asio::post(*owner, [timer] {});
    }
  }
  pool.reset();
}

class SignalDrainTest : public ::testing::Test {
 protected:
  DrainActions recording_actions() {
    DrainActions actions;
    actions.begin_drain = [this] { steps_.push_back("begin_drain"); };
    actions.stop_accepting = [this] { steps_.push_back("stop_accepting"); };
    actions.close_connections = [this] { steps_.push_back("close_connections"); };
    actions.connections_closed = [this] { return ++closed_checks_ >= 3; };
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
  int closed_checks_ = 0;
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
  EXPECT_THAT(steps_, ::testing::ElementsAre("begin_drain", "stop_accepting",
                                             "close_connections", "stop_http",
                                             "stop_pools after io stop"));
  // The stop waited until the connections had ended.
  EXPECT_EQ(closed_checks_, 3);
}

TEST_F(SignalDrainTest, ConnectionsThatDoNotEndAreWaitedForOnlyUntilTheCloseWait) {
  DrainActions actions = recording_actions();
  actions.connections_closed = [] { return false; };
  SignalDrain drain(io_, std::move(actions), out_, std::chrono::milliseconds(1),
                    std::chrono::milliseconds(50));
  drain.on_signal({}, SIGTERM);
  std::ostringstream err;
  run_io_loop(io_, err);
  EXPECT_THAT(steps_, ::testing::ElementsAre("begin_drain", "stop_accepting",
                                             "close_connections", "stop_http",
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
