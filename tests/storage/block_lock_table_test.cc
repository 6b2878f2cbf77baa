/*
 * Checks that callers asking for the same id share one mutex while it is held, and that unheld
 * entries do not pile up.
 */
#include "storage/block_lock_table.h"

#include <gtest/gtest.h>

namespace qel::storage {
namespace {

TEST(BlockLockTableTest, OneLiveMutexPerId) {
  BlockLockTable table;
  auto first = table.mutex_for("a");
  auto again = table.mutex_for("a");
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(first.get(), table.mutex_for("b").get());
}

TEST(BlockLockTableTest, ExpiredEntriesArePruned) {
  BlockLockTable table;
  auto held = table.mutex_for("held");
  // Each result is dropped at once, so only `held` stays alive.
  for (int i = 0; i < 100000; ++i) table.mutex_for("id" + std::to_string(i));
  EXPECT_LT(table.size(), 4096u);
  EXPECT_EQ(table.mutex_for("held").get(), held.get());
}

}  // namespace
}  // namespace qel::storage
