#include "storage/scan_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tests/storage/store_fixture.h"
#include "tests/support/eventually.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;

// A scan that walks "files" one at a time until told to stop, and says where
// it is.
struct SteppingScan {
  std::atomic<int> steps{0};
  std::atomic<bool> inside{false};
  std::atomic<int> returned{0};

  ScanRunner::Scan scan() {
    return [this](const std::atomic<bool>& stop) {
      inside = true;
      while (!stop.load()) {
        ++steps;
        std::this_thread::yield();
      }
      inside = false;
      ++returned;
    };
  }
};

TEST(ScanRunnerTest, StopWaitsForTheRunningScanAndAStartRunsItAgain) {
  boost::asio::thread_pool pool(2);
  SteppingScan scan;
  ScanRunner runner(scan.scan());
  runner.start(pool);
  ASSERT_TRUE(qel::test::eventually([&] { return scan.steps.load() > 0; }));
  runner.stop_and_wait();
  EXPECT_FALSE(scan.inside.load());
  EXPECT_EQ(scan.returned.load(), 1);
  const int steps_at_stop = scan.steps.load();

  runner.start(pool);
  ASSERT_TRUE(qel::test::eventually([&] { return scan.steps.load() > steps_at_stop; }));
  runner.stop_and_wait();
  EXPECT_EQ(scan.returned.load(), 2);
  EXPECT_EQ(runner.runs_started(), 2u);
  runner.stop_and_wait();  // nothing runs: returns at once
  pool.join();
}

// A run the pool has not started yet is dropped by a stop, and the stop
// does not wait for it: the thread that stops may be the one it queues
// behind, or the pool may never run it.
TEST(ScanRunnerTest, ARunNotStartedYetNeitherHoldsTheStopNorRunsLater) {
  SteppingScan scan;
  ScanRunner runner(scan.scan());

  boost::asio::thread_pool one_thread(1);
  std::promise<void> stopped;
  boost::asio::post(one_thread, [&] {
    runner.start(one_thread);  // queued behind this job
    runner.stop_and_wait();
    stopped.set_value();
  });
  stopped.get_future().get();
  one_thread.join();

  boost::asio::thread_pool stopped_pool(1);
  stopped_pool.stop();
  runner.start(stopped_pool);
  runner.stop_and_wait();
  stopped_pool.join();

  EXPECT_EQ(runner.runs_started(), 0u);
  EXPECT_EQ(scan.steps.load(), 0);
}

// A start that replaces a run still queued drops it: one run, the new one.
TEST(ScanRunnerTest, AStartReplacesARunStillQueued) {
  SteppingScan scan;
  ScanRunner runner(scan.scan());
  boost::asio::thread_pool one_thread(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  boost::asio::post(one_thread, [open] { open.wait(); });
  runner.start(one_thread);
  runner.start(one_thread);
  gate.set_value();
  ASSERT_TRUE(qel::test::eventually([&] { return scan.steps.load() > 0; }));
  runner.stop_and_wait();
  one_thread.join();
  EXPECT_EQ(runner.runs_started(), 1u);
  EXPECT_EQ(scan.returned.load(), 1);
}

// The store's sweep through the runner: stopped in the middle of a walk it
// removes nothing once the stop has returned, and a later start finishes it.
TEST(StartUpScansTest, SweepStoppedMidWalkRemovesNothingAfterTheStopAndRestarts) {
  test::StoreFixture fixture;
  const fs::path blocks = fixture.root() / "blocks";
  constexpr int kLeftovers = 40;
  for (int i = 0; i < kLeftovers; ++i) {
    fs::create_directories(blocks / std::to_string(i));
    std::ofstream(blocks / std::to_string(i) / "body.tmp.0123456789abcdef") << "x";
  }
  auto leftovers = [&] {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(blocks)) {
      if (entry.path().filename().string().find(".tmp.") != std::string::npos) ++count;
    }
    return count;
  };

  // The first unlink of the sweep waits for the test to let it go.
  std::atomic<bool> armed{false};
  std::atomic<bool> in_unlink{false};
  std::atomic<bool> stop_returned{false};
  std::atomic<int> unlinks_after_stop{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FileOps ops = FileOps::posix();
  auto unlink = ops.unlink;
  ops.unlink = [&, unlink, released](const char* path) {
    if (stop_returned.load()) ++unlinks_after_stop;
    if (armed.exchange(false)) {
      in_unlink = true;
      released.wait();
    }
    return unlink(path);
  };
  fixture.open_standby(ops);
  fixture.store().recover_journal();
  armed = true;
  fixture.store().start_start_up_scans();
  ASSERT_TRUE(qel::test::eventually([&] { return in_unlink.load(); }));

  std::thread stopper([&] {
    fixture.store().stop_start_up_scans();
    stop_returned = true;
  });
  // The stop cannot return while the sweep is inside its unlink.
  ASSERT_TRUE(qel::test::eventually([&] { return fixture.store().start_up_scans_stopping(); }));
  EXPECT_FALSE(stop_returned.load());
  release.set_value();
  stopper.join();
  const int left_at_stop = leftovers();
  EXPECT_EQ(left_at_stop, kLeftovers - 1);  // stopped at the next file
  EXPECT_EQ(unlinks_after_stop.load(), 0);

  stop_returned = false;
  fixture.store().start_start_up_scans();
  EXPECT_TRUE(qel::test::eventually([&] { return leftovers() == 0; }));
  EXPECT_EQ(fixture.store().start_up_scan_runs(), 2u);
}

}  // namespace
}  // namespace qel::storage
