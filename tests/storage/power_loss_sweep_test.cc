// Cuts the power before each disk-changing call of one commit (and once after
// it), under each policy for what had not reached the disk, reopens the
// store on that disk (recovery runs) and checks what a client may rely on:
// every block reads as its old or new version (a block that did not exist
// before may also be absent, never anything else) with a matching manifest
// and a clean scrub, and takes the next append; a write acknowledged before
// the cut is there; the journal is settled with an outbox record for every
// applied local commit; and nothing temporary is left anywhere. The cases
// take every path by which a commit changes a body: full and staged-file
// writes, the three linear append paths, mergeable appends, and replicated
// commits of both modes.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "storage/block_store.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/disk_images.h"
#include "tests/storage/power_loss_disk.h"
#include "tests/storage/recovery_checks.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;
using test::kOld;
using test::kNew;
using test::kOtherId;
using test::kAppendedTail;
using test::PowerLoss;
using test::mergeable;
using test::scratch_parent;
using test::without_flushes;

const Bytes kPeerEntry = bytes_of("an entry merged from a peer");

Bytes joined(const Bytes& first, const Bytes& second) {
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  return all;
}

// A linear append of `tail` to `old_data` in block `id`, made by another
// store: the commit's JSON and its payload.
std::pair<nlohmann::json, Bytes> peer_append(const std::string& id, const Bytes& old_data,
                                             const Bytes& tail) {
  test::StoreFixture peer;
  peer.open();
  peer.store().do_write(id, old_data, {});
  AppendResult result = peer.store().do_append(id, tail, {});
  return {commit_to_json(result.commit), tail};
}

// One block of a case: the versions it may read as after the cut.
struct BlockUnderTest {
  std::string id;
  Bytes old_data;
  std::uint64_t old_generation = 1;
  Bytes new_data;
  bool old_absent = false;  // the block did not exist before
  long acked_at = -1;       // calls made when the commit was acknowledged; -1: never
};

struct Case {
  const char* name;
  bool true_append = false;
  // Writes the old versions with plain file operations.
  std::function<void(BlockStore&, test::StoreFixture&)> setup;
  // Runs the commit(s) under test through the power-loss disk.
  std::function<void(BlockStore&, test::StoreFixture&, test::PowerLossDisk&,
                     std::vector<BlockUnderTest>&)>
      run;
  std::vector<BlockUnderTest> blocks;
  bool group_fsync = false;
  bool temp_copy_append = false;  // linear appends through a temporary copy
};

// Test names and failure messages show the case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void acknowledge(bool ok, test::PowerLossDisk& disk, BlockUnderTest& block) {
  if (ok) block.acked_at = disk.calls();
}

std::vector<Case> cases() {
  std::vector<Case> all;
  auto write_old = [](BlockStore& store, test::StoreFixture&) {
    ASSERT_TRUE(store.do_write(kId, kOld, {}).ok);
  };
  all.push_back({"WriteNewChunk", false, write_old,
                 [](BlockStore& store, auto&, auto& disk, auto& blocks) {
                   acknowledge(store.do_write(kId, kNew, {}).ok, disk, blocks[0]);
                 },
                 {{kId, kOld, 1, kNew}}});
  // The first commit of a fresh store makes every directory on its paths.
  all.push_back({"FirstWriteOfAFreshStore", false, [](BlockStore&, test::StoreFixture&) {},
                 [](BlockStore& store, auto&, auto& disk, auto& blocks) {
                   acknowledge(store.do_write(kId, kNew, {}).ok, disk, blocks[0]);
                 },
                 {{kId, {}, 0, kNew, true}}});
  all.push_back({"WriteExistingChunk", false,
                 [](BlockStore& store, test::StoreFixture&) {
                   ASSERT_TRUE(store.do_write(kId, kNew, {}).ok);
                   ASSERT_TRUE(store.do_write(kId, kOld, {}).ok);
                 },
                 [](BlockStore& store, auto&, auto& disk, auto& blocks) {
                   acknowledge(store.do_write(kId, kNew, {}).ok, disk, blocks[0]);
                 },
                 {{kId, kOld, 2, kNew}}});
  all.push_back({"StagedFileWrite", false,
                 [](BlockStore& store, test::StoreFixture& fixture) {
                   ASSERT_TRUE(store.do_write(kId, kOld, {}).ok);
                   ASSERT_TRUE(atomic_write_file(fixture.root() / "staged", kNew));
                 },
                 [](BlockStore& store, auto& fixture, auto& disk, auto& blocks) {
                   auto staged = (fixture.root() / "staged").string();
                   acknowledge(store.do_write_from_file(kId, staged, kNew.size(), {}).ok, disk,
                               blocks[0]);
                 },
                 {{kId, kOld, 1, kNew}}});
  Bytes appended = kOld;
  appended.insert(appended.end(), kAppendedTail.begin(), kAppendedTail.end());
  auto append = [](BlockStore& store, auto&, auto& disk, auto& blocks) {
    acknowledge(store.do_append(kId, kAppendedTail, {}).ok, disk, blocks[0]);
  };
  all.push_back({"InPlaceAppend", true, write_old, append, {{kId, kOld, 1, appended}}});
  all.push_back({"FullAppend", false, write_old, append, {{kId, kOld, 1, appended}}});
  all.push_back({"TempCopyAppend", false, write_old, append, {{kId, kOld, 1, appended}}, false,
                 true});
  // The in-place append creates the body file itself, so a cut can leave
  // it empty, partly written or (lengths kept, data zeroed) full of zeros.
  auto write_other = [](BlockStore& store, test::StoreFixture&) {
    ASSERT_TRUE(store.do_write(kOtherId, kOld, {}).ok);
  };
  all.push_back({"FirstInPlaceAppendToAbsentBlock", true, write_other, append,
                 {{kId, {}, 0, kAppendedTail, true}}});
  all.push_back({"FirstTempCopyAppendToAbsentBlock", false, write_other, append,
                 {{kId, {}, 0, kAppendedTail, true}}, false, true});
  all.push_back({"AppliedReplicatedCommit", false, write_old,
                 [](BlockStore& store, auto&, auto& disk, auto& blocks) {
                   static const auto commit = test::peer_commit(kId, kOld, kNew);
                   acknowledge(store.do_apply_commit(commit.first, commit.second).ok, disk,
                               blocks[0]);
                 },
                 {{kId, kOld, 1, kNew}}});
  all.push_back({"AppliedReplicatedAppend", false, write_old,
                 [](BlockStore& store, auto&, auto& disk, auto& blocks) {
                   static const auto commit = peer_append(kId, kOld, kAppendedTail);
                   acknowledge(store.do_apply_commit(commit.first, commit.second).ok, disk,
                               blocks[0]);
                 },
                 {{kId, kOld, 1, appended}}});
  const Bytes first_entry = bytes_of("the first entry");
  const Bytes second_entry = bytes_of("the second entry");
  auto append_first_entry = [first_entry](BlockStore& store, test::StoreFixture&) {
    ASSERT_TRUE(store.do_append(kId, first_entry, mergeable()).ok);
  };
  all.push_back({"FirstMergeableAppendToAbsentBlock", false, write_other,
                 [first_entry](BlockStore& store, auto&, auto& disk, auto& blocks) {
                   acknowledge(store.do_append(kId, first_entry, mergeable()).ok, disk,
                               blocks[0]);
                 },
                 {{kId, {}, 0, first_entry, true}}});
  all.push_back({"LocalMergeableAppend", false, append_first_entry,
                 [second_entry](BlockStore& store, auto&, auto& disk, auto& blocks) {
                   acknowledge(store.do_append(kId, second_entry, mergeable()).ok, disk,
                               blocks[0]);
                 },
                 {{kId, first_entry, 1, joined(first_entry, second_entry)}}});
  all.push_back({"AppliedReplicatedMerge", false, append_first_entry,
                 [](BlockStore& store, auto&, auto& disk, auto& blocks) {
                   // Its base is the peer's; the merge rebuilds the body.
                   static const auto commit = test::peer_merge_commit(kId, kPeerEntry);
                   acknowledge(store.do_apply_commit(commit.first, commit.second).ok, disk,
                               blocks[0]);
                 },
                 {{kId, first_entry, 1, joined(kPeerEntry, first_entry)}}});
  for (bool shared : {false, true}) {
    // With group_fsync the two writers share rounds: one writer's directory
    // flush may cover the other's rename.
    all.push_back({shared ? "TwoWritesInFlightSharingFlushes" : "TwoWritesInFlight", false,
                   [](BlockStore& store, test::StoreFixture&) {
                     ASSERT_TRUE(store.do_write(kId, kOld, {}).ok);
                     ASSERT_TRUE(store.do_write(kOtherId, kOld, {}).ok);
                   },
                   [](BlockStore& store, auto&, auto& disk, auto& blocks) {
                     std::thread other([&] {
                       acknowledge(store.do_write(kOtherId, kNew, {}).ok, disk, blocks[1]);
                     });
                     acknowledge(store.do_write(kId, kNew, {}).ok, disk, blocks[0]);
                     other.join();
                   },
                   {{kId, kOld, 1, kNew}, {kOtherId, kOld, 1, kNew}},
                   shared});
  }
  return all;
}

void expect_old_or_new(test::StoreFixture& image, const BlockUnderTest& block, long cut_at,
                       const std::string& label) {
  BlockStore& store = image.store();
  ReadResult read = store.do_read(block.id);
  const bool acknowledged = block.acked_at >= 0 && block.acked_at <= cut_at;
  if (!read.ok && block.old_absent) {
    EXPECT_FALSE(acknowledged) << label << ": acknowledged write of " << block.id << " lost";
  } else {
    ASSERT_TRUE(read.ok) << label << " " << block.id;
    const bool is_new = read.data == block.new_data;
    // A block that did not exist has no old version to read as.
    EXPECT_TRUE(is_new || (!block.old_absent && read.data == block.old_data))
        << label << " " << block.id << " reads as " << read.data.size() << " other bytes";
    if (acknowledged) {
      EXPECT_TRUE(is_new) << label << ": acknowledged write of " << block.id << " lost";
    }
    EXPECT_EQ(read.manifest.generation, block.old_generation + (is_new ? 1 : 0)) << label;
  }
  test::expect_sound_block(store, image.body_path(block.id), block.id, label);
}

// Opens the store on a disk image: start-up recovery runs before the store
// admits any operation.
void open_recovered(test::StoreFixture& image) { image.open(without_flushes()); }

class PowerLossSweepTest : public ::testing::TestWithParam<Case> {};

TEST_P(PowerLossSweepTest, EveryCutLeavesOldOrNew) {
  Case c = GetParam();
  test::StoreFixture fixture(2, scratch_parent());
  test::StoreFixture after(2, scratch_parent());  // the disk as the power cut left it
  for (auto* f : {&fixture, &after}) {
    f->config().hash_cache = true;
    f->config().true_append_fast_path = c.true_append;
    f->config().group_fsync = c.group_fsync;
    f->config().append_fast_path = c.temp_copy_append;
  }
  fixture.open(without_flushes());
  c.setup(fixture.store(), fixture);
  if (HasFatalFailure()) return;
  fixture.close();

  test::PowerLossDisk disk(fixture.root());
  fixture.open(disk.ops());
  disk.start();
  c.run(fixture.store(), fixture, disk, c.blocks);
  disk.finish();
  fixture.close();
  for (const auto& block : c.blocks) {
    EXPECT_GE(block.acked_at, 0) << block.id << " never acknowledged";
  }

  std::size_t images = 0;
  for (std::size_t s = 0; s < disk.snapshot_count(); ++s) {
    for (PowerLoss policy : {PowerLoss::unsynced_lost, PowerLoss::unsynced_kept,
                             PowerLoss::renames_kept_data_lost, PowerLoss::one_rename_lost,
                             PowerLoss::lengths_kept_data_zeroed}) {
      std::size_t variants = policy == PowerLoss::one_rename_lost ? disk.pending_renames(s) : 1;
      for (std::size_t v = 0; v < variants; ++v) {
        const long cut_at = disk.snapshot_call(s);
        const std::string label = std::string(c.name) + ", cut before call " +
                                  std::to_string(cut_at) + ", " + test::power_loss_name(policy) +
                                  (variants > 1 ? " #" + std::to_string(v) : "");
        if (!disk.write_image(s, policy, v, after.root())) continue;
        ++images;
        open_recovered(after);
        for (const auto& block : c.blocks) expect_old_or_new(after, block, cut_at, label);
        test::expect_settled_journal(after.data_dir(), label);
        after.close();
        test::expect_no_temporaries(after.root(), label);
        if (HasFailure()) return;  // the first broken image tells enough
      }
    }
  }
  EXPECT_GT(images, 0u);
}

INSTANTIATE_TEST_SUITE_P(Commits, PowerLossSweepTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::storage
