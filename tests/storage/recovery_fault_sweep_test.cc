// Fails each file operation of recovery in turn. The interrupted commits
// come from the power-loss model: every distinct disk a cut inside one
// commit leaves with a commit in flight (everything written kept, or every
// length kept with the unflushed bytes zeroed). On each, recovery runs with
// its Nth file call failing (EIO, then EMFILE), N = 0, 1, ... until a run
// meets no fault. Between that run and a restart without faults, a read of
// the block answers IO_ERROR or the bytes a clean recovery serves; after the
// restart every file under the store is exactly what a clean recovery of the
// same disk leaves. Beside the sweep, the three ways a failed step used to
// pass for done, each through one injected fault.

#include <errno.h>
#include <fcntl.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "storage/block_store.h"
#include "storage/commit_journal.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/inflight_marker.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/disk_images.h"
#include "tests/storage/fault_injection.h"
#include "tests/storage/power_loss_disk.h"
#include "tests/storage/read_faults.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;
using test::kNew;
using test::kOld;
using test::kOtherId;
using test::kAppendedTail;
using test::DiskTree;
using test::mergeable;
using test::put_tree;
using test::scratch_parent;
using test::tree_of;
using test::failing_write_opens;
using test::without_flushes;

// The metadata index the start-up scan writes: a cache stamped with the
// time of each scan, not a state recovery settles.
constexpr const char* kIndexCache = "data/cache";

// Whether a commit is in flight on the disk: a marker names it.
bool commit_in_flight(const DiskTree& tree) {
  for (const auto& [path, bytes] : tree) {
    if (bytes && path.find("data/sync/inflight/") == 0) return true;
  }
  return false;
}

// One kind of commit a crash can interrupt: the store before it, and the
// commit itself.
struct InterruptedKind {
  const char* name;
  std::function<void(test::StoreFixture&)> setup;
  std::function<void(test::StoreFixture&)> run;
  bool true_append = false;
};

void PrintTo(const InterruptedKind& k, std::ostream* os) { *os << k.name; }

std::vector<InterruptedKind> interrupted_kinds() {
  auto write_old = [](test::StoreFixture& f) { ASSERT_TRUE(f.store().do_write(kId, kOld, {}).ok); };
  auto append = [](test::StoreFixture& f) { EXPECT_TRUE(f.store().do_append(kId, kAppendedTail, {}).ok); };
  const Bytes first_entry = bytes_of("the first entry");
  return {
      {"Write", write_old,
       [](test::StoreFixture& f) { EXPECT_TRUE(f.store().do_write(kId, kNew, {}).ok); }},
      {"InPlaceAppend", write_old, append, true},
      {"FirstAppend",
       [](test::StoreFixture& f) { ASSERT_TRUE(f.store().do_write(kOtherId, kOld, {}).ok); },
       append, true},
      {"MergeableAppend",
       [first_entry](test::StoreFixture& f) {
         ASSERT_TRUE(f.store().do_append(kId, first_entry, mergeable()).ok);
       },
       [](test::StoreFixture& f) {
         EXPECT_TRUE(f.store().do_append(kId, bytes_of("the second entry"), mergeable()).ok);
       }},
      {"ReplicatedApply", write_old,
       [](test::StoreFixture& f) {
         static const auto commit = test::peer_commit(kId, kOld, kNew);
         EXPECT_TRUE(f.store().do_apply_commit(commit.first, commit.second).ok);
       }},
      // A write batch commits each item from its staged file.
      {"BatchItem",
       [](test::StoreFixture& f) {
         ASSERT_TRUE(f.store().do_write(kId, kOld, {}).ok);
         ASSERT_TRUE(atomic_write_file(f.root() / "staged", kNew));
       },
       [](test::StoreFixture& f) {
         auto staged = (f.root() / "staged").string();
         EXPECT_TRUE(f.store().do_write_from_file(kId, staged, kNew.size(), {}).ok);
       }},
  };
}

void configure_for(test::StoreFixture& f, const InterruptedKind& kind) {
  f.config().hash_cache = true;
  f.config().true_append_fast_path = kind.true_append;
}

// The distinct disks, with a commit in flight, that cuts inside the kind's
// commit leave.
std::vector<DiskTree> interrupted_disks(const InterruptedKind& kind) {
  test::StoreFixture fixture(2, scratch_parent());
  test::StoreFixture image(2, scratch_parent());
  configure_for(fixture, kind);
  fixture.open(without_flushes());
  kind.setup(fixture);
  fixture.close();

  test::PowerLossDisk disk(fixture.root());
  fixture.open(disk.ops());
  disk.start();
  kind.run(fixture);
  disk.finish();
  fixture.close();

  std::set<DiskTree> seen;
  std::vector<DiskTree> disks;
  for (std::size_t s = 0; s < disk.snapshot_count(); ++s) {
    for (auto policy : {test::PowerLoss::unsynced_kept, test::PowerLoss::lengths_kept_data_zeroed}) {
      if (!disk.write_image(s, policy, 0, image.root())) continue;
      DiskTree tree = tree_of(image.root());
      if (commit_in_flight(tree) && seen.insert(tree).second) disks.push_back(std::move(tree));
    }
  }
  return disks;
}

class RecoveryFaultSweepTest : public ::testing::TestWithParam<InterruptedKind> {};

TEST_P(RecoveryFaultSweepTest, EveryFailedStepEndsAsACleanRecovery) {
  const InterruptedKind kind = GetParam();
  const std::vector<DiskTree> disks = interrupted_disks(kind);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(disks.empty());

  test::StoreFixture clean(2, scratch_parent());
  test::StoreFixture work(2, scratch_parent());
  configure_for(clean, kind);
  configure_for(work, kind);
  test::FaultInjector faults;
  faults.count_reads(true);
  long fault_points = 0;
  for (std::size_t d = 0; d < disks.size(); ++d) {
    put_tree(disks[d], clean.root());
    clean.open(without_flushes());
    const ReadResult expected = clean.store().do_read(kId);
    clean.close();
    const DiskTree expected_tree = tree_of(clean.root(), kIndexCache);

    for (int error : {EIO, EMFILE}) {
      faults.fail_with(error);
      for (long n = 0;; ++n) {
        const std::string label = std::string(kind.name) + ", disk " + std::to_string(d) +
                                  ", " + ::strerror(error) + " at call " + std::to_string(n);
        put_tree(disks[d], work.root());
        // The fault falls inside recovery; the scans after it run clean.
        work.open_standby(faults.ops());
        faults.reset(n, test::FaultInjector::kNever);
        testing::internal::CaptureStderr();
        work.store().recover_journal();
        testing::internal::GetCapturedStderr();
        const bool met_fault = faults.failures() > 0;
        faults.reset(test::FaultInjector::kNever, test::FaultInjector::kNever);
        work.store().run_start_up_scans();

        // Served as a clean recovery serves it, or not at all.
        ReadResult read = work.store().do_read(kId);
        if (read.ok) {
          EXPECT_TRUE(expected.ok && read.data == expected.data) << label;
          EXPECT_EQ(read.manifest.head_hash, sha3_256_hex(read.data)) << label;
        } else {
          EXPECT_TRUE(read.code == ErrorCode::IO_ERROR ||
                      (read.code == expected.code && !expected.ok))
              << label << ": code " << static_cast<int>(read.code);
        }
        work.open(without_flushes());
        work.close();
        EXPECT_EQ(test::tree_difference(tree_of(work.root(), kIndexCache), expected_tree), "") << label;
        if (HasFailure()) return;  // the first broken run tells enough
        if (!met_fault) break;
        ++fault_points;
      }
    }
  }
  std::cout << kind.name << ": " << disks.size() << " interrupted disks, " << fault_points
            << " fault points (EIO and EMFILE)\n";
}

INSTANTIATE_TEST_SUITE_P(Commits, RecoveryFaultSweepTest, ::testing::ValuesIn(interrupted_kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

class RecoveryStepFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.open(); }
  BlockStore& store() { return fixture_.store(); }
  fs::path body() { return fixture_.body_path(kId); }
  std::string data_dir() { return fixture_.data_dir(); }
  nlohmann::json record(const std::string& commit_id) {
    return read_json_object_file(commit_record_path(data_dir(), commit_id))
        .value_or(nlohmann::json());
  }
  void mark_in_flight(const std::string& commit_id) {
    std::ofstream(inflight_marker_path(data_dir(), commit_id)).flush();
  }
  bool marked(const std::string& commit_id) {
    return fs::exists(inflight_marker_path(data_dir(), commit_id));
  }
  void put_staged(CommitInfo c) {
    c.status = kStagedLocal;
    ASSERT_TRUE(write_commit_record(data_dir(), c));
  }
  // Opens the store (recovery runs) and returns what it wrote to standard
  // error.
  std::string recover(FileOps ops) {
    testing::internal::CaptureStderr();
    fixture_.open(std::move(ops));
    return testing::internal::GetCapturedStderr();
  }
  // Reads and changes of the block answer IO_ERROR.
  void expect_not_served(const std::string& label) {
    ReadResult read = store().do_read(kId);
    EXPECT_FALSE(read.ok) << label;
    EXPECT_EQ(read.code, ErrorCode::IO_ERROR) << label;
    EXPECT_EQ(store().do_get_block_info(kId).code, ErrorCode::IO_ERROR) << label;
    EXPECT_EQ(store().do_read_range(kId, 0, 1).code, ErrorCode::IO_ERROR) << label;
    EXPECT_EQ(store().do_append(kId, bytes_of("x"), {}).code, ErrorCode::IO_ERROR) << label;
    EXPECT_EQ(store().do_write(kId, bytes_of("x"), {}).code, ErrorCode::IO_ERROR) << label;
  }

  test::StoreFixture fixture_;
};

// An interrupted in-place append whose body cannot be opened to be cut back
// stays staged: its torn tail is never served, and the next recovery cuts it.
TEST_F(RecoveryStepFailureTest, InPlaceUndoThatCannotOpenTheBodyIsLeft) {
  WriteResult base = store().do_write(kId, bytes_of("base"), {});
  ASSERT_TRUE(base.ok);
  const CommitInfo append = test::append_over_base(base.commit);
  put_staged(append);
  mark_in_flight(append.commit_id);
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("base+m")));

  const std::string err = recover(failing_write_opens(body(), EMFILE, false));
  EXPECT_NE(err.find(quoted_path(body()) + ": " + ::strerror(EMFILE) +
                     "; left for the next recovery"),
            std::string::npos)
      << err;
  EXPECT_EQ(record(append.commit_id)["status"], "staged_local");
  EXPECT_TRUE(marked(append.commit_id));
  EXPECT_EQ(read_file_bytes(body()), bytes_of("base+m"));
  expect_not_served("left");

  recover(without_flushes());
  EXPECT_EQ(record(append.commit_id)["status"], "aborted_local");
  EXPECT_FALSE(marked(append.commit_id));
  ReadResult read = store().do_read(kId);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data, bytes_of("base"));
  EXPECT_EQ(read.manifest.head_hash, base.commit.new_head_hash);
}

// An applied write whose manifest is gone keeps its marker while the
// manifest cannot be saved again: dropped, the block would load as a legacy
// block with its generation and head chain lost.
TEST_F(RecoveryStepFailureTest, ManifestThatCannotBeRestoredKeepsItsMarker) {
  ASSERT_TRUE(store().do_write(kId, bytes_of("first"), {}).ok);
  WriteResult w = store().do_write(kId, bytes_of("applied"), {});
  ASSERT_TRUE(w.ok);
  fs::remove(manifest_path(body()));
  mark_in_flight(w.commit.commit_id);

  const std::string err = recover(failing_write_opens(manifest_path(body()), EMFILE, true));
  EXPECT_NE(err.find("left for the next recovery"), std::string::npos) << err;
  EXPECT_TRUE(marked(w.commit.commit_id));
  EXPECT_FALSE(fs::exists(manifest_path(body())));
  expect_not_served("left");

  recover(without_flushes());
  EXPECT_FALSE(marked(w.commit.commit_id));
  ReadResult read = store().do_read(kId);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.manifest.generation, 2u);
  EXPECT_EQ(read.manifest.last_commit_id, w.commit.commit_id);
  EXPECT_EQ(read.manifest.head_hash, w.commit.new_head_hash);
}

// A full pass over an older data directory that could not settle a record
// runs again at the next start, though a commit in between made the marker
// directory.
TEST_F(RecoveryStepFailureTest, FailedFullPassRunsAgainAfterLaterCommits) {
  WriteResult old = store().do_write(kId, bytes_of("old"), {});
  WriteResult next = store().do_write(kId, bytes_of("newer"), {});
  ASSERT_TRUE(old.ok && next.ok);
  ASSERT_TRUE(save_manifest(body(), old.manifest));
  put_staged(next.commit);
  // A data directory from before the stamp and the markers.
  fs::remove_all(inflight_dir(data_dir()));
  fs::remove(journal_pass_stamp_path(data_dir()));

  test::ReadFaults faults;
  faults.fail(manifest_path(body()), test::ReadFaults::At::read, EIO);
  const std::string err = recover(faults.ops());
  EXPECT_NE(err.find("incomplete; the next recovery runs it again"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(journal_pass_stamp_path(data_dir())));
  expect_not_served("left by the pass");
  ASSERT_TRUE(store().do_write(kOtherId, bytes_of("other"), {}).ok);
  EXPECT_TRUE(fs::is_directory(inflight_dir(data_dir())));

  // The store's own retry may settle the record first once the fault is
  // gone; either way the result is the same.
  faults.clear();
  recover(without_flushes());
  EXPECT_EQ(record(next.commit.commit_id)["status"], "applied_local");
  EXPECT_TRUE(fs::exists(journal_pass_stamp_path(data_dir())));
  ReadResult read = store().do_read(kId);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data, bytes_of("newer"));
  EXPECT_EQ(read.manifest.head_hash, sha3_256_hex(read.data));
  EXPECT_EQ(read.manifest.last_commit_id, next.commit.commit_id);
}

}  // namespace
}  // namespace qel::storage
