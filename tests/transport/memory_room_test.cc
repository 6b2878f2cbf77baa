#include "transport/memory_room.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::transport {
namespace {

constexpr std::uint64_t kRoomMiB = 1024 * 1024;

TEST(MemoryRoomTest, TakesWhatFitsAndCountsWhatIsTakenAnyway) {
  MemoryRoom room(100);
  EXPECT_TRUE(room.try_take(60));
  EXPECT_FALSE(room.try_take(41));
  EXPECT_TRUE(room.try_take(40));
  EXPECT_FALSE(room.try_take(1));
  room.take_anyway(50);
  EXPECT_EQ(room.held(), 150u);
  // Past the bound, nothing fits until enough goes back.
  room.give_back(60);
  EXPECT_FALSE(room.try_take(11));
  EXPECT_TRUE(room.try_take(10));
  room.give_back(100);
  EXPECT_EQ(room.held(), 0u);
}

struct SizeCase {
  const char* name;
  std::uint64_t budget;
  std::uint64_t room;
};

class MemoryRoomSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MemoryRoomSizeTest, HalfTheBudgetAtLeastTwoLargestMessages) {
  EXPECT_EQ(MemoryRoom::size_for(GetParam().budget), GetParam().room);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryRoomSizeTest,
    ::testing::Values(SizeCase{"NoBudgetNoBound", 0, MemoryRoom::kUnbounded},
                      SizeCase{"SmallBudgetTheLeast", 8 * kRoomMiB, 32 * kRoomMiB},
                      SizeCase{"Half", 256 * kRoomMiB, 128 * kRoomMiB}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::transport
