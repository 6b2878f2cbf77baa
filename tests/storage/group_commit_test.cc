/*
 * Tests how GroupCommit gathers flush requests into rounds, using FlushSeam in place of a disk. A
 * test sets up the seam's failures and holds, gives its FileOps to a GroupCommit and calls flush,
 * which returns one errno value per target, 0 for success. The seam counts and orders the flushes
 * by name, so a test can tell how many requests shared one. Threaded tests hold one flush, wait
 * until it has begun, act while it is stuck, then release it and join the thread before reading
 * its result.
 */
#include "storage/group_commit.h"

#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "telemetry/metrics_collector.h"

namespace qel::storage {
namespace {

// A seam without a disk: files are descriptors 100, 101, ...; directories
// open to descriptors from 1000 on. Counts the flushes of each name, fails
// those named in `failing`, and can hold the flushes of one name until
// released.
class FlushSeam {
 public:
  // The callbacks keep a pointer to this seam, so it must outlive the GroupCommit that uses them.
  // A true `parallel` lets the flushes of a round overlap; false asks for one after another.
  FileOps ops(bool parallel = true) {
    FileOps ops;
    ops.parallel_flush = parallel;
    ops.open = [this](const char* path, int, mode_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (missing_.count(path) != 0) {
        errno = ENOENT;
        return -1;
      }
      // Each open gets a new descriptor, even for a directory opened before, but the counts go by
      // name, so reopening /d adds to the same counter. Descriptors are never reused, which is why
      // close need not forget them.
      int fd = next_dir_fd_++;
      names_[fd] = path;
      return fd;
    };
    ops.close = [](int) { return 0; };
    ops.fsync = [this](int fd) {
      std::unique_lock<std::mutex> lock(mutex_);
      std::string name = name_of(fd);
      // The flush is recorded before any waiting, and the notification wakes both
      // wait_for_flush_of and a flush waiting for company. Both waits below give up the mutex,
      // without which no second flush could enter.
      order_.push_back(name);
      ++flushes_[name];
      ++active_;
      most_active_ = std::max(most_active_, active_);
      changed_.notify_all();
      // Two flushes at once prove they overlap; wait a little for a second.
      changed_.wait_for(lock, std::chrono::milliseconds(hold_for_overlap_ ? 2000 : 0),
                        [&] { return most_active_ >= 2; });
      // A held name blocks here until release() clears it; other names pass straight through.
      changed_.wait(lock, [&] { return held_ != name; });
      --active_;
      // Failure is decided after the flush was counted, so a failing fsync still shows in the
      // totals. A directory that fails to open never gets here and adds nothing.
      if (failing_.count(name) != 0) {
        errno = EIO;
        return -1;
      }
      return 0;
    };
    return ops;
  }

  // Matches name_of, which turns descriptor 100 + n back into "file" and n: file(0) is 100 and is
  // named file0.
  static int file(int n) { return 100 + n; }
  // This and the three setters below take no lock, so call them before any other thread can flush.
  void fail(const std::string& name) { failing_.insert(name); }
  void make_missing(const std::string& name) { missing_.insert(name); }
  void hold(const std::string& name) { held_ = name; }
  void hold_for_overlap() { hold_for_overlap_ = true; }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  // Waits until a flush of `name` has begun.
  void wait_for_flush_of(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Looking up a name not flushed yet adds a zero entry, which leaves total_flushes unchanged.
    changed_.wait(lock, [&] { return flushes_[name] > 0; });
  }
  int flushes(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_[name];
  }
  int total_flushes() {
    std::lock_guard<std::mutex> lock(mutex_);
    int total = 0;
    for (const auto& [name, count] : flushes_) total += count;
    return total;
  }
  int most_active() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_active_;
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::string name_of(int fd) {
    auto known = names_.find(fd);
    return known != names_.end() ? known->second : "file" + std::to_string(fd - 100);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> failing_, missing_;
  std::map<int, std::string> names_;
  std::map<std::string, int> flushes_;
  std::vector<std::string> order_;
  std::string held_;
  bool hold_for_overlap_ = false;
  int next_dir_fd_ = 1000;
  int active_ = 0;
  int most_active_ = 0;
};

// A directory has no descriptor yet, hence -1 and a path that is opened for the flush; a file is
// passed by its descriptor.
FlushTarget dir(const std::string& name) { return FlushTarget{-1, name}; }
FlushTarget file(int n) { return FlushTarget::file(FlushSeam::file(n)); }

// `expected` holds one errno value per target, in the order of the targets; `flushes` is the
// number of fsync calls, which is lower when a directory repeats or cannot be opened.
struct RoundCase {
  const char* name;
  std::vector<FlushTarget> targets;
  std::vector<std::string> failing;
  std::vector<std::string> missing;
  std::vector<int> expected;
  int flushes;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }

// In the failing directory case, four targets need three flushes: /d is flushed once, and its EIO
// goes to both requests for it, at positions 0 and 3. In the last case only /d reaches fsync, so
// the count is 1.
std::vector<RoundCase> round_cases() {
  return {
      {"NothingToFlush", {}, {}, {}, {}, 0},
      {"FilesAndADirectory", {file(0), file(1), dir("/d")}, {}, {}, {0, 0, 0}, 3},
      {"ADirectoryIsFlushedOncePerRound", {dir("/d"), file(0), dir("/d")}, {}, {}, {0, 0, 0}, 2},
      {"AFailingFileFailsOnlyItself", {file(0), file(1)}, {"file0"}, {}, {EIO, 0}, 2},
      {"AFailingDirectoryFailsEachOfItsRequests",
       {dir("/d"), file(0), dir("/e"), dir("/d")}, {"/d"}, {}, {EIO, 0, 0, EIO}, 3},
      {"ADirectoryThatCannotBeOpenedFailsItsRequests",
       {dir("/gone"), dir("/d"), dir("/gone")}, {}, {"/gone"}, {ENOENT, 0, ENOENT}, 1},
  };
}

// Each case runs shared and not, with parallel and with in-order flushes.
class GroupCommitRoundTest
    : public ::testing::TestWithParam<std::tuple<RoundCase, bool, bool>> {};

TEST_P(GroupCommitRoundTest, OneCallerGetsOneResultPerTarget) {
  const auto& [c, shared, parallel] = GetParam();
  FlushSeam seam;
  for (const auto& name : c.failing) seam.fail(name);
  for (const auto& name : c.missing) seam.make_missing(name);
  GroupCommit group(seam.ops(parallel), shared, 10, nullptr);
  EXPECT_EQ(group.flush(c.targets), c.expected);
  EXPECT_EQ(seam.total_flushes(), c.flushes);
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, GroupCommitRoundTest,
    ::testing::Combine(::testing::ValuesIn(round_cases()), ::testing::Bool(), ::testing::Bool()),
    [](const auto& info) {
      // Gives names such as NothingToFlushSharedParallel. GoogleTest needs them unique and free of
      // punctuation; the two suffixes tell apart the four runs of each case.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Shared" : "Own") +
             (std::get<2>(info.param) ? "Parallel" : "InOrder");
    });

TEST(GroupCommitTest, TheFlushesOfARoundOverlap) {
  FlushSeam seam;
  // Each flush now waits up to two seconds for a second one to be active. Were they run one by
  // one, the peak would stay at 1 and the check would fail instead of hanging.
  seam.hold_for_overlap();
  GroupCommit group(seam.ops(), false, 10, nullptr);
  EXPECT_EQ(group.flush({file(0), file(1), file(2), dir("/d")}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_GE(seam.most_active(), 2);
}

TEST(GroupCommitTest, WithoutParallelFlushesTheyRunInRequestOrder) {
  FlushSeam seam;
  GroupCommit group(seam.ops(false), true, 10, nullptr);
  group.flush({file(2), dir("/d"), file(0), dir("/e"), dir("/d")});
  // The second request for /d adds no flush, and the directory keeps the place of its first
  // request: five targets, four flushes.
  EXPECT_EQ(seam.order(), (std::vector<std::string>{"file2", "/d", "file0", "/e"}));
  EXPECT_EQ(seam.most_active(), 1);
}

// While one round flushes, callers queue for the next; that round flushes
// each directory once for all of them, and a failed flush fails exactly the
// requests it covers.
TEST(GroupCommitTest, CallersArrivingDuringAFlushShareTheNextRound) {
  FlushSeam seam;
  // Holding /first keeps the first round in flight while the other callers queue up behind it.
  seam.hold("/first");
  seam.fail("/bad");
  telemetry::MetricsCollector metrics;
  GroupCommit group(seam.ops(), true, 60000, &metrics);  // no caller gives up waiting

  std::vector<int> first;
  std::thread leader([&] { first = group.flush({dir("/first")}); });
  seam.wait_for_flush_of("/first");

  constexpr int kCallers = 6;
  std::vector<std::vector<int>> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Each caller brings a file of its own and one of two directories: even callers take
      // /shared, odd ones /bad.
      results[i] = group.flush({file(i), dir(i % 2 == 0 ? "/shared" : "/bad")});
    });
  }
  while (group.queued_requests() < 2 * kCallers) std::this_thread::yield();
  EXPECT_EQ(seam.flushes("/shared"), 0);  // nobody flushes before the round in flight ends
  // Released only once all 12 requests are queued, so that they land in a single round.
  seam.release();
  leader.join();
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(first, std::vector<int>{0});
  for (int i = 0; i < kCallers; ++i) {
    // The file succeeds for every caller, even where the directory in the same call fails: caller
    // 1 gets {0, EIO}.
    EXPECT_EQ(results[i], (std::vector<int>{0, i % 2 == 0 ? 0 : EIO})) << "caller " << i;
  }
  EXPECT_EQ(seam.flushes("/shared"), 1);
  EXPECT_EQ(seam.flushes("/bad"), 1);  // failed once, never retried
  EXPECT_EQ(metrics.group_fsync_count.load(), 2u);
  // The batch size counts requests, not fsync calls: 6 callers with 2 targets make 12, though the
  // round needs just 8 flushes (6 files, /shared and /bad).
  EXPECT_EQ(metrics.group_fsync_batch_size_last.load(), 2u * kCallers);
}

TEST(GroupCommitTest, TheFirstCallerWithNothingInFlightFlushesAtOnce) {
  FlushSeam seam;
  // With so long a window, a caller that waited it out with nothing in flight would stall the test
  // visibly.
  GroupCommit group(seam.ops(), true, 60000, nullptr);
  EXPECT_EQ(group.flush({dir("/d")}), std::vector<int>{0});
  EXPECT_EQ(group.flush({dir("/d")}), std::vector<int>{0});
  EXPECT_EQ(seam.flushes("/d"), 2);  // a new round each time: the first rename is covered
}

TEST(GroupCommitTest, AStuckRoundHoldsTheNextOneBackAtMostAWindow) {
  FlushSeam seam;
  seam.hold("/stuck");
  GroupCommit group(seam.ops(), true, 5, nullptr);
  std::vector<int> first;
  std::thread leader([&] { first = group.flush({dir("/stuck")}); });
  seam.wait_for_flush_of("/stuck");
  // The main thread makes this call before it releases /stuck, so it returns only if the second
  // round stops waiting for the first when the window of 5 has passed.
  EXPECT_EQ(group.flush({dir("/d")}), std::vector<int>{0});
  seam.release();
  leader.join();
  // The round that was overtaken still delivers its own result once released.
  EXPECT_EQ(first, std::vector<int>{0});
}

TEST(GroupCommitTest, UnsharedCallersNeverWaitForEachOther) {
  FlushSeam seam;
  seam.hold("/stuck");
  GroupCommit group(seam.ops(), false, 60000, nullptr);
  std::thread leader([&] { group.flush({dir("/stuck")}); });
  seam.wait_for_flush_of("/stuck");
  // Sharing is off, so this call must return while /stuck is still held; the long window would
  // show up as a long stall if the two callers waited for each other.
  EXPECT_EQ(group.flush({dir("/d"), file(0)}), (std::vector<int>{0, 0}));
  seam.release();
  leader.join();
}

}  // namespace
}  // namespace qel::storage
