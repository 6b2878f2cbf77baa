/*
 * Builds cluster snapshots from hand-made manifests and checks folder hashes, root hashes, totals,
 * sync percentages and the overall status. Each manifest is turned into a listing row and added to
 * a ClusterSnapshot, and build then asks injected sources for record counts, inventory state and
 * time. The clock moves on at each reading, so the expected ids and lag depend on how often and in
 * which order build reads it. The last test counts record files in a real temporary directory
 * instead.
 */
#include "storage/cluster_snapshot.h"

#include <gtest/gtest.h>

#include "storage/block_layout.h"
#include "storage/content_hash.h"
#include "storage/folder_summary.h"
#include "storage/record_json.h"
#include "tests/storage/store_test_data.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

using nlohmann::json;
using test::h;

// The hashes are the id behind a letter, not real digests: the snapshot takes them as given, and
// they need only differ from block to block.
BlockManifest snapshot_block(const std::string& id, std::uint64_t size, const std::string& status) {
  BlockManifest m;
  m.exists = true;
  m.block_id = id;
  m.size_bytes = size;
  m.content_hash = "c" + id;
  m.state_hash = "s" + id;
  m.sync_status = status;
  return m;
}

// A fixed clock and counts; every call of now_us moves the clock on.
struct FakeSources {
  std::uint64_t now = 1000;
  SyncRecordCounts counts;
  // The functions hold a pointer to this object, so it must outlive build. Using one object for
  // two snapshots carries the clock on from the first to the second.
  SnapshotSources sources() {
    return SnapshotSources{[this] { return counts; },
                           [] { return json{{"inventory_lag", 0}}; },
                           [this] { return now++; }};
  }
};

// Rows go through the listing JSON, the same form the folder summary is given, so the two can be
// compared.
json snapshot_of(const std::vector<BlockManifest>& blocks, FakeSources& fake) {
  ClusterSnapshot snapshot;
  for (const auto& m : blocks) snapshot.add(listing_row(manifest_listing_json(m)));
  return snapshot.build(fake.sources());
}

TEST(ClusterSnapshot, EmptyStoreHas256EmptyFoldersAndIsIdentical) {
  FakeSources fake;
  json reply = snapshot_of({}, fake);
  ASSERT_EQ(reply["folders"].size(), 256u);
  EXPECT_EQ(reply["folders_total"], 256);
  // A folder's index is the value of its two-digit hex prefix: 10 is "0a" and 255 is "ff".
  EXPECT_EQ(reply["folders"][10]["prefix"], "0a");
  EXPECT_EQ(reply["folders"][255]["folder_data_hash"],
            h("qel-storage-folder-data-v1|empty|ff"));
  // Rebuilds the hashed root texts by hand: one "prefix:hash" line per folder, in prefix order and
  // with a newline after each. Folders without blocks are included, so an empty store still has
  // well-defined roots.
  std::string data_text = "qel-storage-root-data-v1|";
  std::string state_text = "qel-storage-root-state-v1|";
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    std::string prefix{hex[i / 16], hex[i % 16]};
    data_text += prefix + ":" + h("qel-storage-folder-data-v1|empty|" + prefix) + "\n";
    state_text += prefix + ":" + h("qel-storage-folder-state-v1|" + prefix) + "\n";
  }
  EXPECT_EQ(reply["root_data_hash"], h(data_text));
  // The state text ends in "000" after the last folder line; the data text has no such tail.
  EXPECT_EQ(reply["root_state_hash"], h(state_text + "000"));
  // The id joins both roots with the clock's first reading, 1000.
  EXPECT_EQ(reply["snapshot_id"],
            h(h(data_text) + h(state_text + "000") + "1000"));
  EXPECT_EQ(reply["cluster_status"], "DATA_IDENTICAL");
  EXPECT_EQ(reply["max_lag_us"], 0);
  // Compared as text, since 100 and 100.0 are equal as JSON numbers. With no blocks to divide by,
  // the share counts as complete.
  EXPECT_EQ(reply["block_sync_percent"].dump(), "100.0");
  EXPECT_EQ(reply["byte_sync_percent"].dump(), "100.0");
  EXPECT_EQ(reply["inventory_state"], (json{{"inventory_lag", 0}}));
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["sync_profile"], "storage-sync-v1");
}

TEST(ClusterSnapshot, FolderObjectsMatchTheFolderSummary) {
  FakeSources fake;
  // Folder "0a" gets its two blocks out of id order, and "ff" gets one. The totals are 3 + 4 + 5 =
  // 12 bytes and one pending block, the dirty one.
  std::vector<BlockManifest> blocks = {snapshot_block("0a00000000000002", 3, "ok"),
                                       snapshot_block("0a00000000000001", 4, "dirty"),
                                       snapshot_block("ff00000000000001", 5, "ok")};
  json reply = snapshot_of(blocks, fake);
  FolderSummary folder("0a", {manifest_listing_json(blocks[0]),
                              manifest_listing_json(blocks[1])});
  EXPECT_EQ(reply["folders"][10], folder.folder_object());
  EXPECT_EQ(reply["blocks_total"], 3);
  EXPECT_EQ(reply["bytes_total"], 12);
  EXPECT_EQ(reply["pending_blocks"], 1);
}

// One row: the sync status of each block, the number of outbox records, and the answer expected.
// The percentage is kept as text so that its decimal is checked too.
struct StatusCase {
  const char* name;
  std::vector<std::string> statuses;
  std::uint64_t outbox;
  const char* cluster_status;
  const char* block_sync_percent;
};

class ClusterStatusTest : public ::testing::TestWithParam<StatusCase> {};

// The rules are tried from worst to best, so a quarantined block hides a conflict. The percentage
// is the share of blocks that are "ok": 3 of 4 gives 75.0. An outbox record alone makes the status
// SYNCING but leaves the percentage at 100.0.
TEST_P(ClusterStatusTest, FirstRuleThatHolds) {
  const auto& c = GetParam();
  FakeSources fake;
  fake.counts.outbox = c.outbox;
  std::vector<BlockManifest> blocks;
  for (std::size_t i = 0; i < c.statuses.size(); ++i) {
    // The index becomes the last digit of the id, which limits a row to ten blocks, all in folder
    // "ab".
    blocks.push_back(snapshot_block("ab0000000000000" + std::to_string(i), 1, c.statuses[i]));
  }
  json reply = snapshot_of(blocks, fake);
  EXPECT_EQ(reply["cluster_status"], c.cluster_status);
  EXPECT_EQ(reply["block_sync_percent"].dump(), c.block_sync_percent);
  EXPECT_EQ(reply["pending_commits"], c.outbox);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ClusterStatusTest,
    ::testing::Values(
        StatusCase{"QuarantinedWins", {"quarantined", "conflict"}, 0, "QUARANTINED", "0.0"},
        StatusCase{"Conflict", {"conflict", "ok"}, 0, "CONFLICT", "50.0"},
        StatusCase{"DirtyBlock", {"dirty", "ok", "ok", "ok"}, 0, "SYNCING", "75.0"},
        StatusCase{"OutboxRecordOnly", {"ok"}, 1, "SYNCING", "100.0"},
        StatusCase{"AllOk", {"ok", "ok"}, 0, "DATA_IDENTICAL", "100.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClusterSnapshot, PendingCommitsStampTheCurrentTime) {
  FakeSources fake;
  fake.counts.outbox = 1;
  json reply = snapshot_of({}, fake);
  EXPECT_EQ(reply["max_lag_us"], 1001);  // read after the snapshot id's 1000
}

TEST(ClusterSnapshot, ByteSyncPercentIsAllOrNothing) {
  FakeSources fake;
  // A dirty block without bytes leaves no bytes to sync, which counts as 100.0; with a single byte
  // the same block gives 0.0.
  EXPECT_EQ(snapshot_of({snapshot_block("ab00000000000001", 0, "dirty")}, fake)["byte_sync_percent"].dump(),
            "100.0");
  EXPECT_EQ(snapshot_of({snapshot_block("ab00000000000001", 1, "dirty")}, fake)["byte_sync_percent"].dump(),
            "0.0");
}

TEST(ClusterSnapshot, SameStoreSameRootsNewSnapshotId) {
  FakeSources fake;
  std::vector<BlockManifest> blocks = {snapshot_block("0a00000000000001", 1, "ok")};
  json first = snapshot_of(blocks, fake);
  json second = snapshot_of({blocks.rbegin(), blocks.rend()}, fake);
  EXPECT_EQ(first["root_data_hash"], second["root_data_hash"]);
  EXPECT_EQ(first["root_state_hash"], second["root_state_hash"]);
  // The roots depend on the blocks alone, but the id also takes in the clock, which has moved on
  // since the first snapshot.
  EXPECT_NE(first["snapshot_id"], second["snapshot_id"]);
}

TEST(CountSyncRecords, CountsRegularFilesOnly) {
  test::TempDir dir;
  const std::string data_dir = dir.path().string();
  EXPECT_EQ(count_sync_records(data_dir).commits, 0u);  // no directories yet
  dir.write_text("sync/commits/a.json", "{}");
  // A temporary file left by an unfinished write is a regular file too and is counted, which makes
  // 2; the directory "sub" is not.
  dir.write_text("sync/commits/a.json.tmp.1f", "{");
  dir.write_text("sync/outbox/a.json", "{}");
  std::filesystem::create_directories(dir.path() / "sync/commits/sub");
  const auto counts = count_sync_records(data_dir);
  EXPECT_EQ(counts.commits, 2u);
  EXPECT_EQ(counts.outbox, 1u);
}

}  // namespace
}  // namespace qel::storage
