// A read waiting for the node's buffered room: resumed by the release that
// makes it, given up when its connection ends, and never left waiting by a
// release that races with its start.

#include "business/room_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/business/io_loop.h"
#include "tests/support/eventually.h"

namespace qel::business::room_wait_test {
namespace {

using Holder = ClientBufferBudget::Holder;
using Kind = ClientBufferBudget::Kind;

const Holder kHog{"10.0.0.1", "hog"};

class RoomWaitTest : public ::testing::Test {
 protected:
  std::shared_ptr<SessionBudget> connection(const std::string& id) {
    return std::make_shared<SessionBudget>(SessionBudgetLimits{}, NodeBudgets{node_, nullptr},
                                           Holder{"10.0.0.2", id});
  }
  // Starts a wait for `bytes` that counts its resumption; `sentinel` lives
  // as long as the wait holds `resume`.
  void start(const std::shared_ptr<SessionBudget>& budget, std::uint64_t bytes,
             std::weak_ptr<int>* sentinel = nullptr) {
    auto held = std::make_shared<int>(0);
    if (sentinel != nullptr) *sentinel = held;
    RoomWait::start(
        loop_.io, budget, bytes, [this] { return alive_.load(); },
        [this, held] { resumed_.fetch_add(1); });
  }
  bool waiting() { return node_->needed_by_others(kHog); }

  std::shared_ptr<ClientBufferBudget> node_ = std::make_shared<ClientBufferBudget>(100);
  std::atomic<bool> alive_{true};
  std::atomic<int> resumed_{0};
  test::IoLoop loop_;
};

TEST_F(RoomWaitTest, ResumedByTheReleaseThatMakesRoomThenLetsGo) {
  ASSERT_TRUE(node_->try_reserve(kHog, 50, Kind::yielding));
  start(connection("honest"), 30);
  ASSERT_TRUE(qel::test::eventually([&] { return waiting(); }));
  EXPECT_EQ(resumed_.load(), 0);

  node_->release(kHog, 30, Kind::yielding);
  EXPECT_TRUE(qel::test::eventually([&] { return resumed_.load() == 1; }));
  EXPECT_TRUE(qel::test::eventually([&] { return !waiting(); }));
}

TEST_F(RoomWaitTest, GivesUpWhenItsConnectionEnds) {
  struct Case {
    const char* name;
    bool ended_first;  // the connection ended before the wait began
  };
  for (const Case c : {Case{"ended while waiting", false}, Case{"ended before", true}}) {
    SCOPED_TRACE(c.name);
    alive_ = true;
    ASSERT_TRUE(node_->try_reserve(kHog, 50, Kind::yielding));
    const auto budget = connection(c.name);
    std::weak_ptr<int> sentinel;
    if (c.ended_first) {
      alive_ = false;
      budget->end_waits();
    }
    start(budget, 30, &sentinel);
    if (!c.ended_first) {
      ASSERT_TRUE(qel::test::eventually([&] { return waiting(); }));
      alive_ = false;
      budget->end_waits();
    }
    // Its resumption let go, never run, and nothing counted for it.
    EXPECT_TRUE(qel::test::eventually([&] { return sentinel.expired(); }));
    EXPECT_FALSE(waiting());
    EXPECT_EQ(resumed_.load(), 0);
    node_->release(kHog, 50, Kind::yielding);
  }
}

TEST_F(RoomWaitTest, WithoutANodeBoundResumesAtOnce) {
  const auto budget = std::make_shared<SessionBudget>(SessionBudgetLimits{});
  start(budget, 1u << 30);
  EXPECT_TRUE(qel::test::eventually([&] { return resumed_.load() == 1; }));
}

// Reads on several connections ask the node's room from many threads, as
// read batches do: granted, held a moment and given back, or waiting and
// asking again once resumed. Every one ends with its room.
TEST_F(RoomWaitTest, ManyWaitersOnManyThreadsAllGetTheirRoom) {
  constexpr int kConnections = 6;
  constexpr int kAsks = 300;
  std::atomic<int> done{0};
  std::vector<std::shared_ptr<SessionBudget>> budgets;
  for (int i = 0; i < kConnections; ++i) budgets.push_back(connection("c" + std::to_string(i)));

  // Asks `bytes` on `budget`; waits and asks again when the node refuses.
  std::function<void(std::shared_ptr<SessionBudget>, std::uint64_t)> ask =
      [&](std::shared_ptr<SessionBudget> budget, std::uint64_t bytes) {
        if (budget->try_add_buffered(bytes, Kind::yielding) == BudgetVerdict::granted) {
          std::this_thread::yield();
          budget->release_buffered(bytes, Kind::yielding);
          done.fetch_add(1);
          return;
        }
        RoomWait::start(
            loop_.io, budget, bytes, [] { return true; },
            [&ask, budget, bytes] { ask(budget, bytes); });
      };
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kAsks; ++n) {
        ask(budgets[static_cast<std::size_t>(i)], 10 + static_cast<std::uint64_t>((i * 13 + n) % 41));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(qel::test::eventually([&] { return done.load() == kConnections * kAsks; },
                               std::chrono::seconds(60)))
      << done.load() << " of " << kConnections * kAsks;
  EXPECT_TRUE(qel::test::eventually([&] { return node_->used() == 0 && !waiting(); }));
}

}  // namespace
}  // namespace qel::business::room_wait_test
