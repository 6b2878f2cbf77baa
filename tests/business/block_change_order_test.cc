#include "business/block_change_order.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qel::business {
namespace {

// One change in a simulated connection: its block, and what happened to it.
struct Change {
  std::string block;
  std::shared_ptr<BlockChangeOrder::Turn> turn;
  bool asked = false;    // when_first called
  bool refused = false;  // ended without asking (a refused request)
  bool started = false;
  bool ended = false;
};

// Random schedules of changes over a few blocks: requests become ready in
// any order, some are refused before their store call, store calls end in
// any order. Whatever the schedule, a change starts only once every change
// taken before it on its block has ended, and every change that asked
// starts in the end.
TEST(BlockChangeOrder, ChangesToABlockStartInTheOrderTakenWhateverTheSchedule) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 random(seed);
    BlockChangeOrder order;
    std::vector<Change> changes(2 + random() % 40);
    const std::uint32_t blocks = 1 + random() % 3;
    for (Change& change : changes) {
      change.block = "b" + std::to_string(random() % blocks);
      change.turn = order.take(change.block);
    }
    auto start = [&](std::size_t index) {
      for (std::size_t earlier = 0; earlier < index; ++earlier) {
        if (changes[earlier].block != changes[index].block) continue;
        ASSERT_TRUE(changes[earlier].ended) << "seed " << seed << ": change " << index
                                            << " started before " << earlier << " ended";
      }
      ASSERT_FALSE(changes[index].started) << "seed " << seed;
      changes[index].started = true;
    };
    for (;;) {
      std::vector<std::size_t> can_ask, can_end;
      for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!changes[i].asked && !changes[i].ended) can_ask.push_back(i);
        if (changes[i].started && !changes[i].ended) can_end.push_back(i);
      }
      if (can_ask.empty() && can_end.empty()) break;
      const bool ask = !can_ask.empty() && (can_end.empty() || random() % 2 == 0);
      if (ask) {
        const std::size_t i = can_ask[random() % can_ask.size()];
        if (random() % 8 == 0) {
          changes[i].refused = changes[i].ended = true;
          changes[i].turn->end();
        } else {
          changes[i].asked = true;
          changes[i].turn->when_first([&start, i] { start(i); });
        }
      } else {
        const std::size_t i = can_end[random() % can_end.size()];
        changes[i].ended = true;
        // Dropping the last holder ends the turn, as an explicit end would.
        if (random() % 2 == 0) {
          changes[i].turn->end();
        } else {
          changes[i].turn.reset();
        }
      }
      if (HasFatalFailure()) return;
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].started, !changes[i].refused) << "seed " << seed << " change " << i;
    }
    EXPECT_EQ(order.busy_blocks(), 0u) << "seed " << seed;
  }
}

TEST(BlockChangeOrder, AChangeWithNothingBeforeItStartsAtOnceAndOtherBlocksDoNotWait) {
  BlockChangeOrder order;
  auto first = order.take("a");
  auto second = order.take("a");
  auto other = order.take("b");
  bool first_started = false, second_started = false, other_started = false;
  second->when_first([&] { second_started = true; });
  first->when_first([&] { first_started = true; });
  other->when_first([&] { other_started = true; });
  EXPECT_TRUE(first_started);
  EXPECT_FALSE(second_started);
  EXPECT_TRUE(other_started);
  first->end();
  first->end();  // once counts
  EXPECT_TRUE(second_started);
}

}  // namespace
}  // namespace qel::business
