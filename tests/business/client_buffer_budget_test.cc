#include "business/client_buffer_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace qel::business {
namespace {

TEST(ClientBufferBudget, ReservesUpToTheLimitAndNoFurther) {
  ClientBufferBudget budget(100);
  EXPECT_TRUE(budget.try_reserve(60));
  EXPECT_FALSE(budget.try_reserve(41));
  EXPECT_TRUE(budget.try_reserve(40));
  EXPECT_FALSE(budget.try_reserve(1));
  EXPECT_FALSE(budget.try_reserve(UINT64_MAX));
  budget.release(30);
  EXPECT_TRUE(budget.try_reserve(30));
  EXPECT_EQ(budget.used(), 100u);
}

TEST(ClientBufferBudget, UnrefusableBytesCountAgainstLaterReservations) {
  ClientBufferBudget budget(100);
  budget.add(150);
  EXPECT_FALSE(budget.try_reserve(1));
  budget.release(60);
  EXPECT_TRUE(budget.try_reserve(10));
  budget.release(1000);
  EXPECT_EQ(budget.used(), 0u);
}

// Many threads racing for one pool never hold more than its limit together.
TEST(ClientBufferBudget, ConcurrentReservationsNeverPassTheLimit) {
  constexpr std::uint64_t kLimit = 1000;
  ClientBufferBudget budget(kLimit);
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> taken(8, 0);
  for (std::size_t t = 0; t < taken.size(); ++t) {
    threads.emplace_back([&budget, &taken, t] {
      for (int i = 0; i < 10000; ++i) {
        if (budget.try_reserve(7)) taken[t] += 7;
        if (i % 3 == 0 && taken[t] >= 7) {
          budget.release(7);
          taken[t] -= 7;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t held = 0;
  for (std::uint64_t bytes : taken) held += bytes;
  EXPECT_EQ(budget.used(), held);
  EXPECT_LE(held, kLimit);
}

}  // namespace
}  // namespace qel::business
