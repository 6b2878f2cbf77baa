/*
 * Checks how claims draw stream slots, buffered bytes and staged bytes from one connection's
 * budget, and from node-wide budgets where those are attached. The tests reserve through claims
 * and then read the totals back from the budget, so that a claim's own figures and the shared ones
 * are held against each other. Much of it turns on giving back: whether a claim ends by reset, by
 * leaving scope or after a move, it must return exactly what it holds, and once.
 */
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
  // This claim is a temporary that dies with the statement and frees its slot again, so the next
  // line counts one stream, b's, and not two.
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
  // A refused amount must leave the total as it was: 60 + 41 passes 100, so the total stays 60.
  EXPECT_EQ(budget->usage().buffered_bytes, c.first + (c.second_fits ? c.second : 0));
}

// In 64 bits 1 + UINT64_MAX wraps to 0, so a check that added first and compared afterwards would
// grant the huge amount.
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
    // 70 - 20 leaves 50, and the end of the scope must return that 50, not the 70 first added.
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
  // The claim holds 30, so 30 of the 1000 may leave the shared total: 70 - 30 = 40, which is b's
  // share.
  a.release_buffered(1000);
  EXPECT_EQ(budget->usage().buffered_bytes, 40u);
}

TEST(SessionBudget, MovedClaimReleasesOnce) {
  auto budget = small_budget();
  BudgetClaim a = BudgetClaim::open(budget);
  ASSERT_TRUE(a.add_buffered(10));
  // The move has to empty a. If it did not, the reset of a below would return the 10 bytes while b
  // still counts on them.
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

// Two connections of 100 buffered bytes each on a node that holds 150.
struct TwoConnectionsOnOneNode {
  // The order of the members matters: shared is built from node, and both connections from shared.
  std::shared_ptr<ClientBufferBudget> node = std::make_shared<ClientBufferBudget>(150);
  NodeBudgets shared{node, nullptr};
  std::shared_ptr<SessionBudget> first =
      std::make_shared<SessionBudget>(SessionBudgetLimits{4, 100, 1000, 3}, shared);
  std::shared_ptr<SessionBudget> second =
      std::make_shared<SessionBudget>(SessionBudgetLimits{4, 100, 1000, 3}, shared);
};

TEST(SessionBudget, NodeRefusalIsToldApartAndLeavesTheConnectionUntouched) {
  TwoConnectionsOnOneNode n;
  BudgetClaim a = BudgetClaim::open(n.first);
  BudgetClaim b = BudgetClaim::open(n.second);
  EXPECT_EQ(a.reserve_buffered(101), BudgetVerdict::over_connection);
  EXPECT_EQ(a.reserve_buffered(100), BudgetVerdict::granted);
  // 100 + 60 = 160 passes the node's 150, while the second connection still has its own 100 free,
  // so the verdict names the node.
  EXPECT_EQ(b.reserve_buffered(60), BudgetVerdict::over_node);
  EXPECT_EQ(n.second->usage().buffered_bytes, 0u);
  EXPECT_EQ(b.buffered_bytes(), 0u);
  EXPECT_EQ(b.reserve_buffered(50), BudgetVerdict::granted);
  EXPECT_EQ(n.node->used(), 150u);
  a.reset();
  EXPECT_EQ(n.node->used(), 50u);
  EXPECT_EQ(b.reserve_buffered(50), BudgetVerdict::granted);
  EXPECT_EQ(budget_refusal_code(BudgetVerdict::over_node), protocol::ErrorCode::SERVICE_UNAVAILABLE);
  EXPECT_EQ(budget_refusal_code(BudgetVerdict::over_connection),
            protocol::ErrorCode::BATCH_LIMIT_EXCEEDED);
}

TEST(SessionBudget, CoverTakesOnlyWhatPassesTheReservation) {
  TwoConnectionsOnOneNode n;
  BudgetClaim claim = BudgetClaim::open(n.first);
  ASSERT_EQ(claim.reserve_buffered(40), BudgetVerdict::granted);
  // Cover takes a total to reach, where reserve takes an amount to add. 30 already lies within the
  // 40 held, and 70 then adds just 30.
  EXPECT_EQ(claim.cover_buffered(30), BudgetVerdict::granted);
  EXPECT_EQ(claim.buffered_bytes(), 40u);
  EXPECT_EQ(claim.cover_buffered(70), BudgetVerdict::granted);
  EXPECT_EQ(claim.buffered_bytes(), 70u);
  EXPECT_EQ(n.node->used(), 70u);
  EXPECT_EQ(claim.cover_buffered(101), BudgetVerdict::over_connection);
  EXPECT_EQ(claim.buffered_bytes(), 70u);
}

TEST(SessionBudget, ClosedConnectionsGiveTheNodeEverythingBack) {
  TwoConnectionsOnOneNode n;
  // The probe reports 2^40 free bytes, so the 500-byte maximum is the limit that bites: 400 + 200
  // is refused by the node although the connection allows 1000.
  auto staging = std::make_shared<StagingSpace>(
      "/", 500, 0, VolumeProbe{[](const std::string&) { return std::uint64_t{1} << 40; }});
  n.shared.staged = staging;
  auto budget = std::make_shared<SessionBudget>(SessionBudgetLimits{4, 100, 1000, 3}, n.shared);
  {
    BudgetClaim a = BudgetClaim::open(budget);
    BudgetClaim b = BudgetClaim::open(budget);
    ASSERT_TRUE(a.add_buffered(70));
    ASSERT_TRUE(b.add_staged(400));
    EXPECT_EQ(b.reserve_staged(200), BudgetVerdict::over_node);
    EXPECT_EQ(budget->usage().staged_bytes, 400u);
  }
  EXPECT_EQ(n.node->used(), 0u);
  EXPECT_EQ(staging->used(), 0u);
}

TEST(SessionBudget, ItemsPerBatch) {
  auto budget = small_budget();
  EXPECT_TRUE(budget->items_allowed(3));
  EXPECT_FALSE(budget->items_allowed(4));
}

}  // namespace
}  // namespace qel::business
