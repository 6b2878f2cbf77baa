/*
 * Exercises admission counting under two caps, one over all connections and one per client key.
 * The constructor takes the total cap first, then the per-key cap; try_acquire takes a slot under
 * both or changes nothing, and release gives one back. Tests read the counters after refusals as
 * well as admissions, since a refused or stray call that moved one would leak or free slots. The
 * last test does this from several threads at once.
 */
#include "transport/connection_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qel::transport {
namespace {

TEST(ConnectionLimiter, ZeroCapsRefuseEverything) {
  ConnectionLimiter no_total(0, 100);
  EXPECT_FALSE(no_total.try_acquire("1.2.3.4"));
  EXPECT_EQ(no_total.total(), 0u);

  ConnectionLimiter no_per_key(100, 0);
  EXPECT_FALSE(no_per_key.try_acquire("1.2.3.4"));
  // A refused first attempt must leave no entry behind, or refused clients would grow the table.
  EXPECT_EQ(no_per_key.key_count(), 0u);
  EXPECT_EQ(no_per_key.total(), 0u);
}

TEST(ConnectionLimiter, PerKeyCapIsPerKeyAndFreedByRelease) {
  ConnectionLimiter limiter(10, 2);
  EXPECT_TRUE(limiter.try_acquire("a"));
  EXPECT_TRUE(limiter.try_acquire("a"));
  EXPECT_FALSE(limiter.try_acquire("a"));
  EXPECT_TRUE(limiter.try_acquire("b"));
  EXPECT_EQ(limiter.total(), 3u);

  limiter.release("a");
  EXPECT_TRUE(limiter.try_acquire("a"));
  EXPECT_EQ(limiter.count("a"), 2u);
}

// One host commonly holds a whole IPv6 /64: its addresses share one cap,
// and an IPv4 client reaching a dual-stack socket is still itself.
TEST(ConnectionLimiter, AddressesOfOneKeyShareItsCap) {
  ConnectionLimiter limiter(10, 2);
  EXPECT_TRUE(limiter.try_acquire("2001:db8:1:2::1"));
  EXPECT_TRUE(limiter.try_acquire("2001:db8:1:2:ffff::9"));
  EXPECT_FALSE(limiter.try_acquire("2001:db8:1:2::77"));
  EXPECT_TRUE(limiter.try_acquire("2001:db8:1:3::1"));
  // count() folds its argument to the key too: ::5 never acquired anything, yet it reads the two
  // slots of its /64.
  EXPECT_EQ(limiter.count("2001:db8:1:2::5"), 2u);
  EXPECT_EQ(limiter.key_count(), 2u);
  limiter.release("2001:db8:1:2::1");
  EXPECT_TRUE(limiter.try_acquire("2001:db8:1:2::abcd"));

  EXPECT_TRUE(limiter.try_acquire("192.0.2.7"));
  EXPECT_TRUE(limiter.try_acquire("::ffff:192.0.2.7"));
  EXPECT_FALSE(limiter.try_acquire("192.0.2.7"));
  EXPECT_TRUE(limiter.try_acquire("192.0.2.8"));
}

// Both keys are far below their own cap of 5, so the refusal of c comes from the total of 2.
TEST(ConnectionLimiter, TotalCapRefusesNewKeys) {
  ConnectionLimiter limiter(2, 5);
  EXPECT_TRUE(limiter.try_acquire("a"));
  EXPECT_TRUE(limiter.try_acquire("b"));
  EXPECT_FALSE(limiter.try_acquire("c"));
  EXPECT_EQ(limiter.count("c"), 0u);
  EXPECT_EQ(limiter.key_count(), 2u);
}

TEST(ConnectionLimiter, LastReleaseForgetsTheKeyAndTotalReturnsToZero) {
  ConnectionLimiter limiter(10, 10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.try_acquire("a"));
  ASSERT_TRUE(limiter.try_acquire("b"));
  for (int i = 0; i < 3; ++i) limiter.release("a");
  EXPECT_EQ(limiter.count("a"), 0u);
  EXPECT_EQ(limiter.key_count(), 1u);
  limiter.release("b");
  EXPECT_EQ(limiter.key_count(), 0u);
  EXPECT_EQ(limiter.total(), 0u);
}

TEST(ConnectionLimiter, StrayReleasesDoNotFreeSlots) {
  ConnectionLimiter limiter(1, 1);
  limiter.release("never");  // total at 0 stays 0
  EXPECT_EQ(limiter.total(), 0u);

  ASSERT_TRUE(limiter.try_acquire("a"));
  // Were this to lower the total, b would be admitted below while a still holds the one slot.
  limiter.release("never");
  EXPECT_EQ(limiter.total(), 1u);
  EXPECT_FALSE(limiter.try_acquire("b"));

  limiter.release("a");
  limiter.release("a");  // a second release of one admission
  EXPECT_EQ(limiter.total(), 0u);
  EXPECT_TRUE(limiter.try_acquire("b"));
}

TEST(ConnectionLimiter, DefaultLimitsAdmitOneHundredPerKey) {
  ConnectionLimiter limiter(10000, 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.try_acquire("10.0.0.1"));
  EXPECT_FALSE(limiter.try_acquire("10.0.0.1"));
  EXPECT_TRUE(limiter.try_acquire("10.0.0.2"));
  EXPECT_EQ(limiter.total(), 101u);
}

// Nine keys at 7 each could hold 63, more than the total of 50, so either cap can be the one that
// refuses.
TEST(ConnectionLimiter, ConcurrentAdmissionsNeverExceedEitherCap) {
  constexpr std::uint32_t kTotal = 50;
  constexpr std::uint32_t kPerKey = 7;
  ConnectionLimiter limiter(kTotal, kPerKey);
  std::atomic<std::uint32_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The offset starts the threads on different keys, 0, 2 and 4 for the first three, and the
        // loop then walks all nine, so they contend on shared keys.
        const std::string key = "k" + std::to_string((t * 200 + i) % 9);
        if (limiter.try_acquire(key)) {
          admitted.fetch_add(1);
          if (i % 3 == 0) {
            limiter.release(key);
            admitted.fetch_sub(1);
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // After the joins no count moves, so the limiter's total, the tally of admissions still held and
  // the per-key sum must agree exactly.
  EXPECT_LE(limiter.total(), kTotal);
  EXPECT_EQ(limiter.total(), admitted.load());
  std::uint32_t sum = 0;
  for (int k = 0; k < 9; ++k) {
    const auto count = limiter.count("k" + std::to_string(k));
    EXPECT_LE(count, kPerKey);
    sum += count;
  }
  EXPECT_EQ(sum, limiter.total());
}

}  // namespace
}  // namespace qel::transport
