/*
 * Checks that listing blocks through the manifest cache agrees with the files on disk after a
 * cached manifest was lost. Each test writes two blocks with the metadata index on, runs the
 * start-up scans to fill the cache, then upsets one entry by a failing commit or by forgetting it.
 * The next listing that covers the block must load it again and put it back in the cache.
 */
#include "storage/block_listings.h"

#include <map>

#include <gtest/gtest.h>

#include "storage/manifest_store.h"
#include "tests/storage/fault_injection.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;

const std::string kFailing = "0123456789abcdef";
const std::string kOther = "0123456789abcde0";

std::map<std::string, BlockManifest> listed(StoreContext& store) {
  std::map<std::string, BlockManifest> blocks;
  // The empty prefix matches every block. The map is keyed by id, so its size counts distinct
  // blocks and would not show one listed twice.
  BlockListings(store).for_each("", [&](const BlockManifest& m) { blocks[m.block_id] = m; });
  return blocks;
}

// Listings from the cache keep a block whose commit failed at any step, as
// its files on disk show it, and the cache takes it back.
TEST(BlockListingsTest, FailedCommitAtEveryStepKeepsTheBlockListed) {
  test::FaultInjector faults;
  bool reached_success = false;
  // Each round takes a fresh store and moves the fault one call further into the commit, until a
  // commit runs without meeting it.
  for (long n = 0; n < 200 && !reached_success; ++n) {
    const std::string label = "call " + std::to_string(n);
    test::StoreFixture fixture;
    fixture.config().metadata_index = true;
    // The setup writes and scans must succeed, so faults stay off until the cache is complete.
    faults.reset(test::FaultInjector::kNever, test::FaultInjector::kNever);
    fixture.open(faults.ops());
    ASSERT_TRUE(fixture.store().do_write(kFailing, bytes_of("old"), {}).ok) << label;
    ASSERT_TRUE(fixture.store().do_write(kOther, bytes_of("other"), {}).ok) << label;
    fixture.store().run_start_up_scans();
    StoreContext& context = fixture.store().context();
    ASSERT_TRUE(context.manifest_cache().complete()) << label;

    faults.reset(n, test::FaultInjector::kNever);
    WriteResult result = fixture.store().do_write(kFailing, bytes_of("new body"), {});
    // No failure means n lies past the commit's last call, so the earlier rounds covered every
    // step.
    reached_success = faults.failures() == 0;
    faults.reset(test::FaultInjector::kNever, test::FaultInjector::kNever);

    auto blocks = listed(context);
    ASSERT_EQ(blocks.size(), 2u) << label << (result.ok ? " (ok)" : " (failed)");
    ASSERT_EQ(blocks.count(kFailing), 1u) << label;
    // The expected manifest is read with plain file operations, since a failed commit may leave
    // either version on disk.
    EXPECT_EQ(blocks[kFailing],
              load_manifest(kFailing, fixture.body_path(kFailing), FileOps::posix()))
        << label;
    EXPECT_EQ(context.manifest_cache().size(), 2u) << label;
    EXPECT_EQ(listed(context), blocks) << label << ": a second listing differs";
  }
  // Fails if the bound of 200 ended the loop before every step was tried.
  EXPECT_TRUE(reached_success);
}

TEST(BlockListingsTest, ReloadKeepsToItsPrefix) {
  test::StoreFixture fixture;
  fixture.config().metadata_index = true;
  fixture.open();
  ASSERT_TRUE(fixture.store().do_write(kFailing, bytes_of("a"), {}).ok);
  ASSERT_TRUE(fixture.store().do_write("ff00000000000000", bytes_of("b"), {}).ok);
  fixture.store().run_start_up_scans();
  StoreContext& context = fixture.store().context();
  context.forget_manifest(kFailing);

  std::vector<std::string> ids;
  BlockListings(context).for_each("ff", [&](const BlockManifest& m) { ids.push_back(m.block_id); });
  EXPECT_EQ(ids, std::vector<std::string>{"ff00000000000000"});
  // The "ff" listing leaves this block waiting, as its id begins with "01"; the full listing below
  // reloads it and empties the queue.
  EXPECT_EQ(context.manifest_cache().ids_to_reload(""), std::vector<std::string>{kFailing});
  EXPECT_EQ(listed(context).size(), 2u);
  EXPECT_TRUE(context.manifest_cache().ids_to_reload("").empty());
}

}  // namespace
}  // namespace qel::storage
