#include "transport/memory_room.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// Turns for whole messages: taken at once while they fit and nobody
// waits, else in the order asked as earlier turns go; a message larger than
// the part gets it once the part is empty.
TEST(MemoryRoomTest, TurnsGoInOrderAsEarlierOnesEnd) {
  auto room = std::make_shared<MemoryRoom>(100, 10);
  std::vector<std::unique_ptr<MemoryRoom::Turn>> turns(4);
  std::vector<int> started;
  const auto ask = [&](int i, std::uint64_t bytes) {
    room->take_turn("client", bytes, [&, i](std::unique_ptr<MemoryRoom::Turn> turn) {
      started.push_back(i);
      turns[i] = std::move(turn);
    });
  };
  ask(0, 6);
  ask(1, 30);  // larger than the part: waits for it to be empty
  ask(2, 1);   // fits, but waits behind 1
  EXPECT_EQ(started, std::vector<int>{0});
  EXPECT_EQ(room->turns_held(), 6u);
  turns[0].reset();
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  EXPECT_EQ(room->turns_held(), 30u);
  ask(3, 1);
  turns[1].reset();
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(room->turns_held(), 2u);
  turns.clear();
  EXPECT_EQ(room->turns_held(), 0u);
  // The arriving part is apart.
  EXPECT_EQ(room->held(), 0u);
}

// Clients in line take turns one message each: a client with many
// messages waiting holds up another's by one message, whatever the order
// they were asked in; a client's own go in its order.
TEST(MemoryRoomTest, ClientsInLineTakeTurnsOneMessageEach) {
  auto room = std::make_shared<MemoryRoom>(100, 10);
  std::vector<std::unique_ptr<MemoryRoom::Turn>> held;
  std::vector<std::string> started;
  const auto ask = [&](const std::string& name) {
    return room->take_turn(name.substr(0, 1), 10, [&, name](std::unique_ptr<MemoryRoom::Turn> turn) {
      started.push_back(name);
      held.push_back(std::move(turn));
    });
  };
  EXPECT_EQ(ask("a1"), 0u);  // at once: it fits and nobody waits
  for (const char* name : {"a2", "a3", "a4", "b1", "b2", "c1"}) EXPECT_NE(ask(name), 0u);
  for (int ended = 0; ended < 6; ++ended) {
    ASSERT_EQ(held.size(), 1u) << "one turn at a time";
    std::unique_ptr<MemoryRoom::Turn> done = std::move(held.front());
    held.clear();
    done.reset();
  }
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "b2", "a4"}));
}

// A message that leaves the line never starts, and one that waited behind
// it starts if it now fits; a turn already started cannot leave.
TEST(MemoryRoomTest, AMessageThatLeavesTheLineNeverStarts) {
  auto room = std::make_shared<MemoryRoom>(100, 10);
  std::vector<std::unique_ptr<MemoryRoom::Turn>> held;
  std::vector<int> started;
  const auto ask = [&](const std::string& client, int i, std::uint64_t bytes) {
    return room->take_turn(client, bytes, [&, i](std::unique_ptr<MemoryRoom::Turn> turn) {
      started.push_back(i);
      held.push_back(std::move(turn));
    });
  };
  ask("a", 0, 6);
  const std::uint64_t large = ask("b", 1, 30);
  const std::uint64_t small = ask("c", 2, 4);
  EXPECT_EQ(started, std::vector<int>{0});
  EXPECT_TRUE(room->leave_line(large));
  EXPECT_EQ(started, (std::vector<int>{0, 2}));
  EXPECT_FALSE(room->leave_line(large));
  EXPECT_FALSE(room->leave_line(small));
  held.clear();
  EXPECT_EQ(started, (std::vector<int>{0, 2}));
  EXPECT_EQ(room->turns_held(), 0u);
}

TEST(MemoryRoomTest, TheTurnsPartIsAQuarterAtLeastALargestMessage) {
  EXPECT_EQ(MemoryRoom(32 * kRoomMiB).turns_size(), MemoryRoom::kLeastTurns);
  EXPECT_EQ(MemoryRoom(256 * kRoomMiB).turns_size(), 64 * kRoomMiB);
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
