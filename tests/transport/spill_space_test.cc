#include "transport/spill_space.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qel::transport {
namespace {

using Shares = std::map<std::string, std::uint64_t>;

struct SharesCase {
  const char* name;
  Shares demands;
  std::uint64_t bound;
  Shares shares;
};

class MaxMinSharesTest : public ::testing::TestWithParam<SharesCase> {};

TEST_P(MaxMinSharesTest, EachGetsItsDemandOrAnEvenSplitOfWhatIsLeft) {
  EXPECT_EQ(max_min_shares(GetParam().demands, GetParam().bound), GetParam().shares);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaxMinSharesTest,
    ::testing::Values(
        SharesCase{"AllFit", {{"a", 10}, {"b", 20}}, 100, {{"a", 10}, {"b", 20}}},
        SharesCase{"EvenWhenAllWantMore", {{"a", 90}, {"b", 90}}, 100, {{"a", 50}, {"b", 50}}},
        SharesCase{"SmallDemandLeavesTheRestToOthers",
                   {{"a", 10}, {"b", 90}, {"c", 90}},
                   100,
                   {{"a", 10}, {"b", 45}, {"c", 45}}},
        SharesCase{"OneClientTheWholeBound", {{"a", 500}}, 100, {{"a", 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Records the reasons claims were taken back with.
struct TakenBack {
  std::vector<std::string> reasons;
  std::function<void(const std::string&)> call() {
    return [this](const std::string& why) { reasons.push_back(why); };
  }
};

TEST(SpillSpaceTest, AnyoneTakesWhileTheBoundHasSpaceAndClaimsGiveBackWhenGone) {
  auto space = std::make_shared<SpillSpace>("/unused", 100);
  TakenBack told;
  {
    auto a = space->claim("a", told.call());
    auto b = space->claim("a", told.call());
    EXPECT_EQ(a->take(60), "");
    EXPECT_EQ(b->take(40), "");
    EXPECT_EQ(space->held(), 100u);
    EXPECT_EQ(space->held_by("a"), 100u);
    // Alone, a client asking past the bound finds it full.
    EXPECT_EQ(b->take(1), SpillSpace::kFull);
  }
  EXPECT_EQ(space->held(), 0u);
  EXPECT_TRUE(told.reasons.empty());
}

// The bound full: a client within its share takes space back from the
// client most over its own, that client's youngest message first, as much
// as it needs and no more; a client asking past its share is refused and
// takes nothing back.
TEST(SpillSpaceTest, AClientWithinItsShareTakesBackFromTheOneMostOver) {
  auto space = std::make_shared<SpillSpace>("/unused", 100);
  TakenBack a_old, a_young, b_told, c_told;
  auto a1 = space->claim("a", a_old.call());
  auto a2 = space->claim("a", a_young.call());
  auto b = space->claim("b", b_told.call());
  ASSERT_EQ(a1->take(40), "");
  ASSERT_EQ(a2->take(30), "");
  ASSERT_EQ(b->take(30), "");
  // "c" asks 20: shares a 50, b 30, c 20, so "a" (70) is over by 20 and
  // its younger message goes.
  auto c = space->claim("c", c_told.call());
  EXPECT_EQ(c->take(20), "");
  EXPECT_EQ(a_young.reasons, std::vector<std::string>{SpillSpace::kOverShare});
  EXPECT_TRUE(a_old.reasons.empty());
  EXPECT_TRUE(b_told.reasons.empty());
  EXPECT_EQ(space->held(), 90u);
  EXPECT_EQ(space->held_by("a"), 40u);
  // What was taken back takes nothing more.
  EXPECT_EQ(a2->take(1), SpillSpace::kOverShare);
  // Space is free again: anyone takes it.
  EXPECT_EQ(b->take(10), "");
  // Full again: shares c 20, a 40, b 40; "b" asking one more is over.
  EXPECT_EQ(b->take(1), SpillSpace::kOverShare);
  EXPECT_TRUE(a_old.reasons.empty());
  EXPECT_TRUE(c_told.reasons.empty());
}

// A message come whole is never taken back: its handler has it.
TEST(SpillSpaceTest, KeptClaimsAreNotTakenBack) {
  auto space = std::make_shared<SpillSpace>("/unused", 100);
  TakenBack a_told;
  auto a = space->claim("a", a_told.call());
  ASSERT_EQ(a->take(100), "");
  a->keep();
  auto b = space->claim("b", {});
  EXPECT_EQ(b->take(10), SpillSpace::kFull);
  EXPECT_TRUE(a_told.reasons.empty());
  a.reset();
  EXPECT_EQ(b->take(10), "");
}

}  // namespace
}  // namespace qel::transport
