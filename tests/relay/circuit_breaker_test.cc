/*
 * Checks when the circuit breaker opens and closes, on a clock the tests move by hand, so limits
 * are exact to the millisecond and nothing sleeps.
 */
#include "relay/circuit_breaker.h"

#include <gtest/gtest.h>

namespace qel::relay {
namespace {

using namespace std::chrono_literals;

class CircuitBreakerTest : public ::testing::Test {
 protected:
  // The breaker reads now_ through this fixture whenever it asks for the time, so it must not
  // outlive the fixture.
  CircuitBreaker make(std::uint32_t failures, std::uint32_t open_ms) {
    return CircuitBreaker(failures, open_ms, [this] { return now_; });
  }
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(CircuitBreakerTest, OpensAfterThresholdAndClosesWhenTimePasses) {
  auto breaker = make(3, 30000);
  breaker.record(false);
  breaker.record(false);
  EXPECT_FALSE(breaker.is_open());
  breaker.record(false);
  EXPECT_TRUE(breaker.is_open());
  now_ += 29999ms;
  EXPECT_TRUE(breaker.is_open());
  // The end is exclusive: open at 29999 ms, closed at 30000 ms.
  now_ += 1ms;
  EXPECT_FALSE(breaker.is_open());
}

TEST_F(CircuitBreakerTest, AnyAnswerResetsTheCount) {
  auto breaker = make(3, 30000);
  breaker.record(false);
  breaker.record(false);
  breaker.record(true);  // an HTTP 500 counts as an answer too
  breaker.record(false);
  breaker.record(false);
  EXPECT_FALSE(breaker.is_open());
}

TEST_F(CircuitBreakerTest, ZeroSettingsActAsOne) {
  auto breaker = make(0, 0);
  breaker.record(false);
  EXPECT_TRUE(breaker.is_open());
  now_ += 1ms;
  EXPECT_FALSE(breaker.is_open());
}

// Opened at 0 ms, the breaker would close at 1000. The failures at 900 move that to 1900, so it is
// still open at 1800.
TEST_F(CircuitBreakerTest, FailuresWhileOpenPushTheEndOut) {
  auto breaker = make(2, 1000);
  breaker.record(false);
  breaker.record(false);
  now_ += 900ms;
  breaker.record(false);
  breaker.record(false);
  now_ += 900ms;
  EXPECT_TRUE(breaker.is_open());
}

}  // namespace
}  // namespace qel::relay
