// The store settles on its own what its recovery left, with no restart and
// no lock move: a commit record that could not be read refuses every block
// only until it can be read again, and a step that met a passing fault (a
// full volume, a read error) is tried again until it succeeds. A lasting
// cause is reported once, not at every retry; the store's status names what
// is left.

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/block_store.h"
#include "storage/recovery_retry.h"
#include "storage/commit_journal.h"
#include "storage/inflight_marker.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/disk_images.h"
#include "tests/storage/read_faults.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"
#include "tests/support/eventually.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::kId;
using test::kOtherId;

// Far beyond the first retry's second: a loaded machine may be slow.
constexpr std::chrono::milliseconds kHealDeadline{60000};
constexpr const char* kNewBlock = "0123456789abcd11";

class RecoveryRetryTest : public ::testing::Test {
 public:
  void SetUp() override { fixture_.open(); }
  BlockStore& store() { return fixture_.store(); }
  std::string data_dir() { return fixture_.data_dir(); }
  fs::path body() { return fixture_.body_path(kId); }
  fs::path record_path(const CommitInfo& commit) {
    return commit_record_path(data_dir(), commit.commit_id);
  }
  // A data directory from before the stamp and the markers: recovery reads
  // every record.
  void make_older_data_dir() {
    fs::remove_all(inflight_dir(data_dir()));
    fs::remove(journal_pass_stamp_path(data_dir()));
  }
  // Opens the store again (recovery runs) and returns what it wrote to
  // standard error.
  std::string recover(FileOps ops) {
    testing::internal::CaptureStderr();
    fixture_.open(std::move(ops));
    return testing::internal::GetCapturedStderr();
  }
  // One retry now; returns what it wrote to standard error.
  std::string retry(bool& left) {
    testing::internal::CaptureStderr();
    left = store().retry_recovery();
    return testing::internal::GetCapturedStderr();
  }
  WriteResult write(const std::string& id, const std::string& text) {
    return store().do_write(id, bytes_of(text), {});
  }

  // Before the store, which calls them until it is destroyed.
  test::ReadFaults read_faults_;
  std::atomic<bool> full_volume_{false};
  test::StoreFixture fixture_;
};

// An old, long-settled record whose open fails with EIO in a full pass: no
// block is served, brand-new ones included, and the store says so; once the
// open succeeds again the store's own retry settles the record and writes
// the stamp, and every block is served.
TEST_F(RecoveryRetryTest, UnreadableRecordRefusesEveryBlockUntilItReadsAgain) {
  const WriteResult old = store().do_write(kId, bytes_of("old"), {});
  ASSERT_TRUE(old.ok);
  make_older_data_dir();
  read_faults_.fail(record_path(old.commit), test::ReadFaults::At::open, EIO);

  const std::string err = recover(read_faults_.ops());
  EXPECT_NE(err.find(quoted_path(record_path(old.commit))), std::string::npos) << err;
  EXPECT_EQ(store().do_read(kId).code, ErrorCode::IO_ERROR);
  EXPECT_EQ(write(kNewBlock, "fresh").code, ErrorCode::IO_ERROR);
  EXPECT_TRUE(store().refuses_every_block());
  EXPECT_NE(store().refusal_reason().find("1 commit record(s) cannot be read"), std::string::npos)
      << store().refusal_reason();
  const nlohmann::json refused = store().recovery_status();
  EXPECT_EQ(refused["every_block_refused"], true);
  EXPECT_EQ(refused["unreadable_records"],
            nlohmann::json::array({record_path(old.commit).string()}));

  read_faults_.clear();
  ASSERT_TRUE(qel::test::eventually([&] { return !store().refuses_every_block(); }, kHealDeadline));
  const ReadResult read = store().do_read(kId);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data, bytes_of("old"));
  EXPECT_TRUE(write(kNewBlock, "fresh").ok);
  EXPECT_TRUE(fs::exists(journal_pass_stamp_path(data_dir())));
  EXPECT_EQ(store().refusal_reason(), "");
  const nlohmann::json healed = store().recovery_status();
  EXPECT_EQ(healed["unsettled_blocks"], 0);
  EXPECT_EQ(healed["every_block_refused"], false);
  EXPECT_EQ(healed["unreadable_records"], nlohmann::json::array());
  EXPECT_GT(healed["last_retry_at_ms"].get<std::int64_t>(), 0);
}

// A block left by a step that met a passing fault: retries while the fault
// lasts leave it refused and report nothing new; the first retry after it
// settles the record as a clean recovery would, says so, and serves the
// block. Other blocks are served throughout.
struct PassingFault {
  const char* name;
  // Leaves a commit of kId for recovery, sets `expected` to the body a
  // clean recovery serves and returns the commit.
  std::function<CommitInfo(RecoveryRetryTest&, Bytes& expected)> arrange;
  bool manifest_read_fails;  // else the manifest cannot be saved (ENOSPC)
};

class RecoveryRetryFaultTest : public RecoveryRetryTest,
                               public ::testing::WithParamInterface<PassingFault> {};

std::vector<PassingFault> passing_faults() {
  return {
      // An applied write whose manifest is gone, on a full volume.
      {"ManifestSaveMeetsFullVolume",
       [](RecoveryRetryTest& t, Bytes& expected) {
         EXPECT_TRUE(t.store().do_write(kId, bytes_of("first"), {}).ok);
         WriteResult w = t.store().do_write(kId, bytes_of("applied"), {});
         EXPECT_TRUE(w.ok);
         fs::remove(manifest_path(t.body()));
         std::ofstream(inflight_marker_path(t.data_dir(), w.commit.commit_id)).flush();
         expected = bytes_of("applied");
         return w.commit;
       },
       false},
      // A staged overwrite, in an older data directory, whose body is
      // already its own and whose manifest read fails.
      {"ManifestReadFailsInThePass",
       [](RecoveryRetryTest& t, Bytes& expected) {
         WriteResult old = t.store().do_write(kId, bytes_of("old"), {});
         WriteResult next = t.store().do_write(kId, bytes_of("newer"), {});
         EXPECT_TRUE(old.ok && next.ok);
         EXPECT_TRUE(save_manifest(t.body(), old.manifest));
         CommitInfo staged = next.commit;
         staged.status = kStagedLocal;
         EXPECT_TRUE(write_commit_record(t.data_dir(), staged));
         t.make_older_data_dir();
         expected = bytes_of("newer");
         return next.commit;
       },
       true},
  };
}

TEST_P(RecoveryRetryFaultTest, BlockLeftByAPassingFaultHealsAtTheNextRetry) {
  const PassingFault& fault = GetParam();
  ASSERT_TRUE(write(kOtherId, "other").ok);
  Bytes expected;
  const CommitInfo commit = fault.arrange(*this, expected);
  if (HasFailure()) return;
  const fs::path manifest = manifest_path(body());

  FileOps ops = test::failing_write_opens(manifest, ENOSPC, true, &full_volume_);
  if (fault.manifest_read_fails) {
    read_faults_.fail(manifest, test::ReadFaults::At::read, EIO);
    ops = read_faults_.ops();
  } else {
    full_volume_ = true;
  }
  const std::string err = recover(ops);
  EXPECT_NE(err.find("left for the next recovery"), std::string::npos) << err;
  EXPECT_EQ(store().do_read(kId).code, ErrorCode::IO_ERROR);
  EXPECT_FALSE(store().refuses_every_block());
  EXPECT_EQ(store().recovery_status()["unsettled_blocks"], 1);

  bool left = false;
  const std::string again = retry(left);
  EXPECT_TRUE(left);
  // The same cause is not reported again (the failed file call itself
  // still is, by the layer that makes it).
  EXPECT_EQ(again.find("block_store: recovery"), std::string::npos) << again;
  EXPECT_EQ(store().do_read(kId).code, ErrorCode::IO_ERROR);
  EXPECT_TRUE(store().do_read(kOtherId).ok);

  full_volume_ = false;
  read_faults_.clear();
  const std::string healed = retry(left);
  EXPECT_FALSE(left);
  // A retry of the store's own may have come first and said it.
  if (!healed.empty()) {
    EXPECT_NE(healed.find(quoted_path(record_path(commit)) + ": settled"), std::string::npos)
        << healed;
  }
  const ReadResult read = store().do_read(kId);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data, expected);
  EXPECT_EQ(read.manifest.last_commit_id, commit.commit_id);
  EXPECT_EQ(read_json_object_file(record_path(commit)).value_or(nlohmann::json())["status"],
            "applied_local");
  EXPECT_FALSE(fs::exists(inflight_marker_path(data_dir(), commit.commit_id)));
  EXPECT_EQ(fs::exists(journal_pass_stamp_path(data_dir())), true);
  EXPECT_EQ(store().recovery_status()["unsettled_blocks"], 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, RecoveryRetryFaultTest, ::testing::ValuesIn(passing_faults()),
                         [](const auto& info) { return std::string(info.param.name); });

// The retries end with the store: one destroyed while a fault lasts leaves
// no thread behind it (the sanitizer build checks the memory).
TEST_F(RecoveryRetryTest, StoreDestroyedWhileRecordsAreLeftEndsItsRetries) {
  const WriteResult old = store().do_write(kId, bytes_of("old"), {});
  ASSERT_TRUE(old.ok);
  make_older_data_dir();
  read_faults_.fail(record_path(old.commit), test::ReadFaults::At::open, EIO);
  recover(read_faults_.ops());
  ASSERT_TRUE(store().refuses_every_block());
  fixture_.close();
}

// However long the back-off of records still failing has grown, something
// newly left is tried one first delay after it was noted, not at the end of
// the older records' wait.
TEST(RecoveryRetryWakeTest, NewlyLeftIsTriedAfterTheFirstDelayWhateverTheBackOff) {
  constexpr std::chrono::milliseconds kFirst{10};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return attempts.size();
  };
  RecoveryRetry retry(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        attempts.push_back(std::chrono::steady_clock::now());
        return true;  // something always left
      },
      kFirst, std::chrono::hours(1));
  retry.start();
  // After eight attempts the back-off waits 2.56 s.
  ASSERT_TRUE(qel::test::eventually([&] { return count() >= 8; }, std::chrono::seconds(60)));
  const auto woken = std::chrono::steady_clock::now();
  retry.wake();
  ASSERT_TRUE(qel::test::eventually([&] { return count() >= 9; }, std::chrono::seconds(60)));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LT(attempts[8] - woken, kFirst * 128) << "the wake waited for the back-off";
  }
  retry.stop();
}

}  // namespace
}  // namespace qel::storage
