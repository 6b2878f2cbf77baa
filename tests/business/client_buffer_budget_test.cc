#include "business/client_buffer_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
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

using Holder = ClientBufferBudget::Holder;
using Kind = ClientBufferBudget::Kind;

const Holder kHog{"10.0.0.1", "hog"};
const Holder kHogTwin{"10.0.0.1", "hog-twin"};
const Holder kHonest{"10.0.0.2", "honest"};
const Holder kThird{"10.0.0.3", "third"};

// Once the limit is spent, an ask within its client's share is granted all
// the same and one past it refused; requests are never made to wait behind
// bytes that can.
TEST(ClientBufferBudget, ClientsWithinTheirShareAreGrantedWhatOthersHold) {
  struct Case {
    const char* name;
    std::vector<std::pair<Holder, std::uint64_t>> held;  // requests, taken in order
    Holder asker;
    std::uint64_t ask;
    bool granted;
  };
  const Case cases[] = {
      {"room left", {{kHog, 60}}, kHonest, 40, true},
      {"spent by one client, another within its half", {{kHog, 100}}, kHonest, 50, true},
      {"spent by one client, another past its half", {{kHog, 100}}, kHonest, 51, false},
      {"the one holding it all asks more", {{kHog, 100}}, kHog, 1, false},
      {"a second connection of the same client shares its client's share",
       {{kHog, 100}},
       kHogTwin,
       1,
       false},
      {"three clients: a third each", {{kHog, 70}, {kHonest, 30}}, kThird, 33, true},
      {"three clients: past a third", {{kHog, 70}, {kHonest, 30}}, kThird, 36, false},
  };
  for (const Case& c : cases) {
    auto budget = std::make_shared<ClientBufferBudget>(100);
    for (const auto& [holder, bytes] : c.held) {
      ASSERT_TRUE(budget->try_reserve(holder, bytes, Kind::request)) << c.name;
    }
    EXPECT_EQ(budget->try_reserve(c.asker, c.ask, Kind::request), c.granted) << c.name;
  }
}

TEST(ClientBufferBudget, BytesThatCanWaitTakeHalfAndMakeWayForOthersThatWait) {
  auto budget = std::make_shared<ClientBufferBudget>(100);
  // Alone, a client takes the yielding half and no more.
  EXPECT_TRUE(budget->try_reserve(kHog, 50, Kind::yielding));
  EXPECT_FALSE(budget->try_reserve(kHog, 1, Kind::yielding));
  // Requests still find the other half.
  EXPECT_TRUE(budget->try_reserve(kHonest, 50, Kind::request));
  budget->release(kHonest, 50, Kind::request);

  // Another client waiting for yielding room is granted its share of the
  // half; the first, over its share, takes nothing more even as room frees.
  EXPECT_FALSE(budget->would_grant(kHonest, 30));
  {
    std::unique_ptr<ClientBufferBudget::Wait> waiting = budget->wait(kHonest, 25);
    EXPECT_TRUE(budget->needed_by_others(kHog));
    budget->release(kHog, 10, Kind::yielding);
    EXPECT_FALSE(budget->try_reserve(kHog, 5, Kind::yielding));
    EXPECT_TRUE(budget->would_grant(kHonest, 25));
  }
  EXPECT_TRUE(budget->try_reserve(kHonest, 25, Kind::yielding));
  EXPECT_EQ(budget->held_by(kHonest.address), 25u);
  EXPECT_EQ(budget->held_by(kHog.address), 40u);
  EXPECT_EQ(budget->used(), 65u);
  budget->release(kHog, 1000, Kind::yielding);
  budget->release(kHonest, 25, Kind::request);  // not held as a request: nothing
  EXPECT_EQ(budget->used(), 25u);
}

}  // namespace
}  // namespace qel::business
