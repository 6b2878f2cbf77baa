/*
 * Drives a store through real commits and restarts and checks two files under the data directory's
 * cache folder: the inventory state and the block metadata index. The inventory tests commit
 * blocks and compare the saved JSON with the commits, the metrics and the state in memory. The
 * index tests reopen the store, alter the index on disk and reopen again, because the effect of an
 * altered index is looked for only after a new open. Options are set on the fixture's config
 * before the open that is to use them.
 */
#include "storage/inventory_state.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage/durable_file.h"
#include "storage/metadata_index.h"
#include "storage/sync_records.h"
#include "telemetry/metrics_collector.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;

// A file that is absent or can't be read as an object gives a null value, so the comparisons in
// the tests fail instead of dereferencing an empty optional.
nlohmann::json inventory_file(const test::StoreFixture& fixture) {
  return read_json_object_file(fs::path(fixture.data_dir()) / "cache" / "inventory_state.json")
      .value_or(nlohmann::json());
}

TEST(InventoryStateTest, BucketsAreSortedPrefixesOfCommittedBlocks) {
  test::StoreFixture fixture;
  fixture.config().incremental_inventory = true;
  telemetry::MetricsCollector metrics;
  fixture.open(FileOps::posix(), 4096, &metrics);
  auto& store = fixture.store();
  ASSERT_TRUE(store.do_write("ff00000000000000", bytes_of("a"), {}).ok);
  ASSERT_TRUE(store.do_write("0a00000000000000", bytes_of("b"), {}).ok);
  WriteResult last = store.do_write("0a00000000000001", bytes_of("c"), {});
  ASSERT_TRUE(last.ok);
  nlohmann::json file = inventory_file(fixture);
  // Three commits leave two buckets: both 0a blocks share one entry, and 0a comes before ff
  // although ff was written first.
  EXPECT_EQ(file["dirty_buckets"], (nlohmann::json{"0a", "ff"}));
  EXPECT_EQ(file["last_inventory_commit_id"], last.commit.commit_id);
  EXPECT_EQ(file["last_merkle_commit_id"], last.commit.commit_id);
  EXPECT_EQ(file["inventory_lag"], 0);
  EXPECT_EQ(file["merkle_lag"], 0);
  EXPECT_GT(file["last_full_scan_at"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(metrics.merkle_dirty_buckets.load(), 2u);
  EXPECT_EQ(file, store.context().inventory().to_json());

  // After a restart the scan clears the buckets; the next commit lists only
  // its own prefix.
  fixture.open(FileOps::posix(), 4096, &metrics);
  ASSERT_TRUE(fixture.store().do_write("1100000000000000", bytes_of("d"), {}).ok);
  // The braces make a one-element array, not the bare string "11".
  EXPECT_EQ(inventory_file(fixture)["dirty_buckets"], (nlohmann::json{"11"}));
}

// Another cache is switched on here, so the missing file is down to the inventory option alone.
TEST(InventoryStateTest, OffWritesNothing) {
  test::StoreFixture fixture;
  fixture.config().hash_cache = true;
  fixture.open();
  ASSERT_TRUE(fixture.store().do_write("ff00000000000000", bytes_of("a"), {}).ok);
  EXPECT_FALSE(fs::exists(fs::path(fixture.data_dir()) / "cache" / "inventory_state.json"));
}

// The id "f" is shorter than the two characters a bucket needs. The checks read the state in
// memory, so they don't depend on a save under that directory working.
TEST(InventoryStateTest, ShortBlockIdMovesCommitIdsOnly) {
  InventoryState state(true, "/nonexistent/qel-store-test", nullptr, default_file_ops());
  CommitInfo c;
  c.commit_id = "id";
  c.block_id = "f";
  state.update(c);
  EXPECT_EQ(state.to_json()["dirty_buckets"], nlohmann::json::array());
  EXPECT_EQ(state.to_json()["last_inventory_commit_id"], "id");
}

TEST(MetadataIndexTest, IndexIsWrittenAndReusedForUnchangedBlocks) {
  test::StoreFixture fixture;
  fixture.config().metadata_index = true;
  fixture.open();
  ASSERT_TRUE(fixture.store().do_write("0123456789abcdef", bytes_of("one"), {}).ok);
  ASSERT_TRUE(fixture.store().do_write("0123456789abcde0", bytes_of("two"), {}).ok);
  fixture.open();
  fs::path index_path = fs::path(fixture.data_dir()) / "cache" / "block_metadata_index.json";
  auto index = read_json_object_file(index_path);
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["schema"], kBlockIndexSchema);
  EXPECT_EQ((*index)["entries_count"], 2);
  EXPECT_EQ(fixture.store().context().manifest_cache().size(), 2u);

  // An entry that no longer matches its manifest's time is read from disk
  // again; one that matches is trusted as written.
  nlohmann::json edited = *index;
  for (auto& entry : edited["entries"]) {
    // Both entries get the false generation 99, but just one gets a wrong time. That one must
    // answer 1, from its manifest, and the other 99, from the index.
    entry["generation"] = 99;
    if (entry["block_id"] == "0123456789abcdef") entry["cache_manifest_mtime_us"] = 1;
  }
  ASSERT_TRUE(write_json_file_atomic(index_path, edited));
  fixture.open();
  EXPECT_EQ(fixture.store().do_get_block_info("0123456789abcdef").generation, 1u);
  EXPECT_EQ(fixture.store().do_get_block_info("0123456789abcde0").generation, 99u);
}

TEST(MetadataIndexTest, BrokenIndexIsRebuilt) {
  test::StoreFixture fixture;
  fixture.config().metadata_index = true;
  fixture.open();
  ASSERT_TRUE(fixture.store().do_write("0123456789abcdef", bytes_of("one"), {}).ok);
  fs::path index_path = fs::path(fixture.data_dir()) / "cache" / "block_metadata_index.json";
  // Valid JSON with a foreign schema. The temporary stream closes at the end of this statement, so
  // the text is on file before the store reopens.
  std::ofstream(index_path) << "{\"schema\":\"other\"}";
  fixture.open();
  auto index = read_json_object_file(index_path);
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["entries_count"], 1);
}

}  // namespace
}  // namespace qel::storage
