// What one write costs at the file-operations seam: how many flushes, and in
// how many dependent rounds (a round is a run of flushes that no other
// disk-changing call interrupts), and what the in-flight marker adds. Each
// path must keep its commit to one round for the data of every new file and
// one per dependent rename step; the marker adds its creation and removal
// and one directory flush inside the data round, never a round of its own.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <mutex>
#include <string_view>

#include "storage/block_layout.h"
#include "storage/block_store.h"
#include "storage/durable_file.h"
#include "storage/record_json.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;
using test::kNew;
using test::kOld;

// Counts flushes and the rounds they come in. Flushes run in request order
// on one thread, so a round's flushes follow each other.
class FlushCounter {
 public:
  FileOps ops() {
    FileOps ops = FileOps::posix();
    ops.parallel_flush = false;
    auto changes = [this](auto call) {
      return [this, call](auto... args) {
        note(false);
        return call(args...);
      };
    };
    ops.write = changes(ops.write);
    ops.pwrite = changes(ops.pwrite);
    ops.rename = changes(ops.rename);
    ops.unlink = [this, real = ops.unlink](const char* path) {
      note(false, path);
      return real(path);
    };
    ops.ftruncate = changes(ops.ftruncate);
    ops.mkdir = changes(ops.mkdir);
    ops.clone = changes(ops.clone);
    ops.open = [this, real = ops.open](const char* path, int flags, mode_t mode) {
      if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0) note(false, path);
      return real(path, flags, mode);
    };
    ops.fsync = [this, real = ops.fsync](int fd) {
      note(true);
      return real(fd);
    };
    return ops;
  }
  void start() {
    std::lock_guard<std::mutex> lock(mutex_);
    counting_ = true;
    flushes_ = rounds_ = marker_calls_ = 0;
    last_was_flush_ = false;
  }
  int flushes() const { return flushes_; }
  int rounds() const { return rounds_; }
  // Creations and removals of in-flight markers.
  int marker_calls() const { return marker_calls_; }

 private:
  void note(bool flush, const char* path = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!counting_) return;
    if (std::string_view(path).find("/sync/inflight/") != std::string_view::npos) ++marker_calls_;
    if (flush) {
      ++flushes_;
      if (!last_was_flush_) ++rounds_;
    }
    last_was_flush_ = flush;
  }

  std::mutex mutex_;
  bool counting_ = false;
  bool last_was_flush_ = false;
  int flushes_ = 0;
  int rounds_ = 0;
  int marker_calls_ = 0;
};

struct CostCase {
  const char* name;
  bool true_append;
  std::function<void(BlockStore&, test::StoreFixture&)> setup;
  std::function<bool(BlockStore&, test::StoreFixture&)> run;
  int flushes;
  int rounds;
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

std::vector<CostCase> cost_cases() {
  auto write_old = [](BlockStore& store, test::StoreFixture&) {
    ASSERT_TRUE(store.do_write(kId, kOld, {}).ok);
  };
  auto write_new = [](BlockStore& store, test::StoreFixture&) {
    return store.do_write(kId, kNew, {}).ok;
  };
  auto append = [](BlockStore& store, test::StoreFixture&) {
    return store.do_append(kId, bytes_of(" and a tail"), {}).ok;
  };
  // Data round (chunk, staged record, body, manifest, applied record,
  // outbox record, and the in-flight marker's directory), then chunk +
  // staged record, body, manifest, applied record, and only once that is
  // durable the outbox record: one flush per file and one per directory of
  // each step.
  return {
      {"WriteNewChunk", false, write_old, write_new, 7 + 2 + 1 + 1 + 2, 6},
      {"WriteExistingChunk", false,
       [](BlockStore& store, test::StoreFixture&) {
         ASSERT_TRUE(store.do_write(kId, kNew, {}).ok);
         ASSERT_TRUE(store.do_write(kId, kOld, {}).ok);
       },
       write_new, 6 + 1 + 1 + 1 + 2, 6},
      {"StagedFileWrite", false,
       [](BlockStore& store, test::StoreFixture& fixture) {
         ASSERT_TRUE(store.do_write(kId, kOld, {}).ok);
         ASSERT_TRUE(atomic_write_file(fixture.root() / "staged", kNew));
       },
       [](BlockStore& store, test::StoreFixture& fixture) {
         auto staged = (fixture.root() / "staged").string();
         return store.do_write_from_file(kId, staged, kNew.size(), {}).ok;
       },
       7 + 2 + 1 + 1 + 2, 6},
      // The body's own descriptor is flushed in place of a rename.
      {"InPlaceAppend", true, write_old, append, 6 + 2 + 1 + 1 + 2, 6},
      {"FullAppend", false, write_old, append, 7 + 2 + 1 + 1 + 2, 6},
      // No outbox record; the inbox receipt follows as an atomic replace
      // (into the inbox directory that an earlier receipt of this run made).
      {"AppliedReplicatedCommit", false,
       [](BlockStore& store, test::StoreFixture&) {
         ASSERT_TRUE(store.do_write(kId, kOld, {}).ok);
         ASSERT_TRUE(store.do_write(test::kOtherId, kOld, {}).ok);
         static const auto earlier =
             test::peer_commit(test::kOtherId, kOld, bytes_of("an earlier peer's body"));
         ASSERT_TRUE(store.do_apply_commit(earlier.first, earlier.second).ok);
       },
       [](BlockStore& store, test::StoreFixture&) {
         static const auto commit = test::peer_commit(kId, kOld, kNew);
         return store.do_apply_commit(commit.first, commit.second).ok;
       },
       6 + 2 + 1 + 1 + 1 + 2, 5 + 2},
  };
}

class CommitRoundsTest : public ::testing::TestWithParam<CostCase> {};

TEST_P(CommitRoundsTest, FlushesAndRoundsPerWrite) {
  const CostCase& c = GetParam();
  FlushCounter counter;
  test::StoreFixture fixture;
  fixture.config().true_append_fast_path = c.true_append;
  fixture.open(counter.ops());
  c.setup(fixture.store(), fixture);
  if (HasFatalFailure()) return;
  counter.start();
  ASSERT_TRUE(c.run(fixture.store(), fixture));
  EXPECT_EQ(counter.flushes(), c.flushes);
  EXPECT_EQ(counter.rounds(), c.rounds);
  EXPECT_EQ(counter.marker_calls(), 2);  // created, then removed
  std::cout << c.name << ": " << counter.flushes() << " flushes in " << counter.rounds()
            << " dependent rounds, " << counter.marker_calls() << " marker calls\n";
}

INSTANTIATE_TEST_SUITE_P(Paths, CommitRoundsTest, ::testing::ValuesIn(cost_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::storage
