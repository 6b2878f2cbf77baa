// Fails, and separately "crashes" (every later disk change fails), each
// disk-changing call of one commit in turn. After a failed call the live
// store is checked first (expect_live_store: what it serves, that the store
// settles what it was left, what the next append builds on); then the store
// is reopened so that recovery runs, and the checks are what a client may
// rely on: the block reads as what the live store held (after a crash: the
// old or the new content) with a matching manifest, scrubs clean and takes
// the next append, every journal record is settled, every applied local
// commit has its outbox record, nothing temporary is left among the blocks,
// and a write reported done is there.

#include <gtest/gtest.h>

#include <optional>

#include "storage/block_store.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/fault_injection.h"
#include "tests/storage/recovery_checks.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;
using test::kOld;
using test::kNew;

enum class CommitMode { fail_one, crash };
enum class CommitOp { write, write_from_file };

struct CommitSweepCase {
  CommitOp op;
  CommitMode mode;
};

class CommitFaultSweepTest : public ::testing::TestWithParam<CommitSweepCase> {
 protected:
  WriteResult run(BlockStore& store, test::StoreFixture& fixture) {
    if (GetParam().op == CommitOp::write) return store.do_write(kId, kNew, {});
    auto staged = fixture.root() / "staged";
    EXPECT_TRUE(atomic_write_file(staged, kNew));
    return store.do_write_from_file(kId, staged.string(), kNew.size(), {});
  }
};

TEST_P(CommitFaultSweepTest, EveryStepLeavesOldOrNew) {
  test::FaultInjector faults;
  bool reached_success = false;
  for (long n = 0; n < 200 && !reached_success; ++n) {
    const std::string label = "call " + std::to_string(n);
    test::StoreFixture fixture;
    fixture.config().hash_cache = true;
    fixture.open(faults.ops());
    faults.reset(test::FaultInjector::kNever, test::FaultInjector::kNever);
    ASSERT_TRUE(fixture.store().do_write(kId, kOld, {}).ok);

    if (GetParam().mode == CommitMode::fail_one) {
      faults.reset(n, test::FaultInjector::kNever);
    } else {
      faults.reset(test::FaultInjector::kNever, n);
    }
    WriteResult result = run(fixture.store(), fixture);
    reached_success = faults.failures() == 0;
    if (reached_success) {
      EXPECT_TRUE(result.ok) << label;
    }
    if (!result.ok) {
      EXPECT_EQ(result.code, ErrorCode::IO_ERROR) << label;
      // A failed commit never leaves its block's manifest cached.
      EXPECT_EQ(fixture.store().context().manifest_cache().size(), 0u) << label;
    }

    faults.reset(test::FaultInjector::kNever, test::FaultInjector::kNever);
    std::optional<Bytes> live;
    if (GetParam().mode == CommitMode::fail_one) {
      live = test::expect_live_store(fixture.store(), fixture.data_dir(), kId, result.ok, kOld,
                                     kNew, bytes_of(" next"), {}, label);
    }
    fixture.open(FileOps::posix());  // restart: recovery runs
    ReadResult read = fixture.store().do_read(kId);
    ASSERT_TRUE(read.ok) << label;
    if (live) {
      EXPECT_EQ(read.data, *live) << label << ": the restart changed what the live store held";
      EXPECT_EQ(read.manifest.generation, live->size() == kNew.size() + 5 ? 3u : 2u) << label;
    } else {
      EXPECT_TRUE(read.data == kOld || read.data == kNew) << label;
      if (result.ok) {
        EXPECT_EQ(read.data, kNew) << label;
      }
      EXPECT_EQ(read.manifest.generation, read.data == kNew ? 2u : 1u) << label;
    }
    test::expect_settled_journal(fixture.data_dir(), label);
    test::expect_no_temporaries(fixture.root(), label);
    test::expect_sound_block(fixture.store(), fixture.body_path(kId), kId, label);
  }
  EXPECT_TRUE(reached_success);
}

INSTANTIATE_TEST_SUITE_P(
    Commits, CommitFaultSweepTest,
    ::testing::Values(CommitSweepCase{CommitOp::write, CommitMode::fail_one}, CommitSweepCase{CommitOp::write, CommitMode::crash},
                      CommitSweepCase{CommitOp::write_from_file, CommitMode::fail_one},
                      CommitSweepCase{CommitOp::write_from_file, CommitMode::crash}),
    [](const auto& info) {
      return std::string(info.param.op == CommitOp::write ? "Write" : "WriteFromFile") +
             (info.param.mode == CommitMode::fail_one ? "FailOne" : "CrashAfter");
    });

}  // namespace
}  // namespace qel::storage
