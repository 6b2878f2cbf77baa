// The per-connection outgoing byte account: its bound, the ceiling for
// optional data, the node-wide hook, and claims that give back on every path.

#include "transport/outbound_account.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

struct AddCase {
  const char* name;
  std::uint64_t held;      // counted before
  std::uint64_t bytes;     // asked for
  std::uint64_t ceiling;   // OutboundAccount::kUnbounded for the bound itself
  bool taken;
};

class OutboundAccountAddTest : public ::testing::TestWithParam<AddCase> {};

TEST_P(OutboundAccountAddTest, TakesWhatFitsTheBound) {
  const AddCase& c = GetParam();
  OutboundAccount account(1000);
  if (c.held != 0) {
    ASSERT_TRUE(account.try_add(c.held));
  }
  EXPECT_EQ(account.fits(c.bytes, c.ceiling), c.taken);
  EXPECT_EQ(account.try_add(c.bytes, c.ceiling), c.taken);
  EXPECT_EQ(account.held(), c.held + (c.taken ? c.bytes : 0));
}

constexpr std::uint64_t kBound = OutboundAccount::kUnbounded;

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundAccountAddTest,
    ::testing::Values(AddCase{"UpToTheBound", 400, 600, kBound, true},
                      AddCase{"OneByteOver", 400, 601, kBound, false},
                      // One message larger than the bound still goes to a
                      // client that has nothing waiting.
                      AddCase{"EmptyTakesAnyOneAmount", 0, 5000, kBound, true},
                      AddCase{"HugeAmountDoesNotWrap", 1, UINT64_MAX, kBound, false},
                      AddCase{"CeilingBelowTheBound", 400, 101, 500, false},
                      AddCase{"UpToTheCeiling", 400, 100, 500, true},
                      AddCase{"CeilingAboveTheBoundIsTheBound", 400, 601, 5000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutboundAccount, HookSeesEveryChangeAndCanRefuse) {
  std::vector<std::int64_t> deltas;
  bool agree = true;
  {
    auto account = std::make_shared<OutboundAccount>(1000, [&](std::int64_t delta) {
      deltas.push_back(delta);
      return delta < 0 || agree;
    });
    ASSERT_TRUE(account->try_add(300));
    account->release(100);
    agree = false;
    EXPECT_FALSE(account->try_add(10));
    EXPECT_EQ(account->held(), 200u);
  }
  // What was still held goes back when the account goes.
  EXPECT_EQ(deltas, (std::vector<std::int64_t>{300, -100, 10, -200}));
}

// Replies not built yet wait for room in the order asked; messages may pass
// them within the bound; the waiting list is bounded; a connection's end
// drops what still waits.
TEST(OutboundAccount, ReservationsWaitForRoomInOrder) {
  OutboundAccount account(1000, {}, 2);
  std::vector<int> started;
  ASSERT_TRUE(account.reserve(600, [&] { started.push_back(1); }));
  ASSERT_TRUE(account.reserve(600, [&] { started.push_back(2); }));
  ASSERT_TRUE(account.reserve(100, [&] { started.push_back(3); }));  // fits, but waits its turn
  EXPECT_FALSE(account.reserve(1, [&] { started.push_back(4); }));   // the list is full
  EXPECT_EQ(started, std::vector<int>{1});
  EXPECT_TRUE(account.try_add(300));  // a small message passes
  account.release(300);
  EXPECT_EQ(started, std::vector<int>{1});  // 600 + 600 still does not fit
  account.release(600);
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(account.held(), 700u);
  ASSERT_TRUE(account.reserve(600, [&] { started.push_back(5); }));
  account.drop_waiting();
  account.release(700);
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(account.held(), 0u);
}

// Reads hold a slot from their reservation until their reply is built or
// written: past the slots they wait in order, as for room, and a slot given
// back starts the next; reservations without a slot are not held by them,
// but keep their place behind those that wait.
TEST(OutboundAccount, SlotsBoundTheRepliesInTheMaking) {
  OutboundAccount account(1000, {}, 8, 2);
  std::vector<int> started;
  ASSERT_TRUE(account.reserve(10, [&] { started.push_back(1); }, true));
  ASSERT_TRUE(account.reserve(10, [&] { started.push_back(2); }, true));
  ASSERT_TRUE(account.reserve(10, [&] { started.push_back(3); }, true));
  ASSERT_TRUE(account.reserve(10, [&] { started.push_back(4); }));
  EXPECT_EQ(started, (std::vector<int>{1, 2}));
  EXPECT_EQ(account.slots_taken(), 2u);
  account.release(20);  // room alone starts nothing: the slots are taken
  EXPECT_EQ(started, (std::vector<int>{1, 2}));
  account.release_slot();
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(account.slots_taken(), 2u);
  account.release_slot();
  account.release_slot();
  EXPECT_EQ(account.slots_taken(), 0u);
  account.release_slot();  // more than taken: nothing goes below none
  EXPECT_EQ(account.slots_taken(), 0u);
}

// The zero delta asks the hook whether the node is within its budget.
TEST(OutboundAccount, AsksTheHookWhetherTheNodeIsWithinItsBudget) {
  bool within = true;
  std::vector<std::int64_t> deltas;
  OutboundAccount account(1000, [&](std::int64_t delta) {
    deltas.push_back(delta);
    return delta != 0 || within;
  });
  EXPECT_TRUE(account.node_within_budget());
  within = false;
  EXPECT_FALSE(account.node_within_budget());
  EXPECT_EQ(deltas, (std::vector<std::int64_t>{0, 0}));
  EXPECT_TRUE(OutboundAccount(1000).node_within_budget());
}

TEST(OutboundClaim, GivesBackOnResetMoveAndDestruction) {
  auto account = std::make_shared<OutboundAccount>(1000);
  {
    OutboundClaim claim(account);
    ASSERT_TRUE(claim.add(300));
    EXPECT_FALSE(claim.add(800));
    claim.release(500);  // more than held: only what it holds goes back
    EXPECT_EQ(account->held(), 0u);
    ASSERT_TRUE(claim.add(200));
    OutboundClaim moved = std::move(claim);
    EXPECT_EQ(moved.held(), 200u);
    claim.reset();  // the moved-from claim holds nothing
    EXPECT_EQ(account->held(), 200u);
  }
  EXPECT_EQ(account->held(), 0u);
  OutboundClaim unbounded;
  EXPECT_TRUE(unbounded.add(UINT64_MAX));
}

}  // namespace
}  // namespace qel::transport
