#include "business/session_budget.h"

#include <gtest/gtest.h>

#include <memory>

namespace qel::business {
namespace {

std::shared_ptr<SessionBudget> small_budget() {
  return std::make_shared<SessionBudget>(SessionBudgetLimits{2, 100, 1000, 3});
}

TEST(SessionBudget, OpenStreamsStopAtTheLimitAndComeBackWhenClaimsGo) {
  auto budget = small_budget();
  BudgetClaim a = BudgetClaim::open(budget);
  BudgetClaim b = BudgetClaim::open(budget);
  EXPECT_TRUE(a.valid());
  EXPECT_TRUE(b.valid());
  EXPECT_FALSE(BudgetClaim::open(budget).valid());
  a.reset();
  EXPECT_TRUE(BudgetClaim::open(budget).valid());
  EXPECT_EQ(budget->usage().open_streams, 1u);
}

struct ByteCase {
  const char* name;
  std::uint64_t first;
  std::uint64_t second;
  bool second_fits;
};

class BufferedBytesTest : public ::testing::TestWithParam<ByteCase> {};

TEST_P(BufferedBytesTest, SharedAcrossClaimsOfOneConnection) {
  const ByteCase& c = GetParam();
  auto budget = small_budget();
  BudgetClaim a = BudgetClaim::open(budget);
  BudgetClaim b = BudgetClaim::open(budget);
  ASSERT_TRUE(a.add_buffered(c.first));
  EXPECT_EQ(b.add_buffered(c.second), c.second_fits);
  EXPECT_EQ(budget->usage().buffered_bytes, c.first + (c.second_fits ? c.second : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferedBytesTest,
    ::testing::Values(ByteCase{"ExactlyTheLimit", 60, 40, true},
                      ByteCase{"OneByteOver", 60, 41, false},
                      ByteCase{"HugeAmountDoesNotWrap", 1, UINT64_MAX, false},
                      ByteCase{"ZeroAlwaysFits", 100, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionBudget, DestroyedClaimGivesBackEverythingItHeld) {
  auto budget = small_budget();
  {
    BudgetClaim claim = BudgetClaim::open(budget);
    ASSERT_TRUE(claim.add_buffered(70));
    ASSERT_TRUE(claim.add_staged(900));
    claim.release_buffered(20);
    EXPECT_EQ(budget->usage().buffered_bytes, 50u);
  }
  const SessionBudgetUsage usage = budget->usage();
  EXPECT_EQ(usage.open_streams, 0u);
  EXPECT_EQ(usage.buffered_bytes, 0u);
  EXPECT_EQ(usage.staged_bytes, 0u);
}

TEST(SessionBudget, ReleasingMoreThanAClaimHoldsFreesOnlyItsOwn) {
  auto budget = small_budget();
  BudgetClaim a = BudgetClaim::open(budget);
  BudgetClaim b = BudgetClaim::open(budget);
  ASSERT_TRUE(a.add_buffered(30));
  ASSERT_TRUE(b.add_buffered(40));
  a.release_buffered(1000);
  EXPECT_EQ(budget->usage().buffered_bytes, 40u);
}

TEST(SessionBudget, MovedClaimReleasesOnce) {
  auto budget = small_budget();
  BudgetClaim a = BudgetClaim::open(budget);
  ASSERT_TRUE(a.add_buffered(10));
  BudgetClaim b = std::move(a);
  EXPECT_FALSE(a.valid());
  a.reset();
  EXPECT_EQ(budget->usage().buffered_bytes, 10u);
  b.reset();
  EXPECT_EQ(budget->usage().buffered_bytes, 0u);
  EXPECT_EQ(budget->usage().open_streams, 0u);
}

TEST(SessionBudget, InvalidClaimTakesNothing) {
  auto budget = std::make_shared<SessionBudget>(SessionBudgetLimits{0, 100, 100, 1});
  BudgetClaim claim = BudgetClaim::open(budget);
  EXPECT_FALSE(claim.valid());
  EXPECT_FALSE(claim.add_buffered(1));
  EXPECT_EQ(budget->usage().buffered_bytes, 0u);
}

TEST(SessionBudget, ItemsPerBatch) {
  auto budget = small_budget();
  EXPECT_TRUE(budget->items_allowed(3));
  EXPECT_FALSE(budget->items_allowed(4));
}

}  // namespace
}  // namespace qel::business
