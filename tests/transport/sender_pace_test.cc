// A sender's pace: quiet when it brings next to nothing, whatever the
// number of bytes; not quiet when it brings a useful pace or only just
// paused.

#include "transport/sender_pace.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

using Clock = SenderPace::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr auto kDeadline = std::chrono::seconds(120);

TEST(SenderPaceTest, OnlyAUsefulPaceKeepsASenderFromBeingQuiet) {
  // Bursts of `bytes` every `every`, `count` times.
  struct Sending {
    std::uint64_t bytes;
    Clock::duration every;
    int count;
  };

  struct Case {
    const char* name;
    std::vector<Sending> sends;  // one after another
    // How long before the last send the sender went quiet; no value: not
    // quiet at the last send.
    std::optional<Clock::duration> quiet_for;
  };
  const Case cases[] = {
      {"a steady 24 KiB/s", {{24 * kKiB, seconds(1), 30}}, std::nullopt},
      {"a steady 100 KiB/s in 4 KiB frames", {{4 * kKiB, milliseconds(40), 500}}, std::nullopt},
      {"fragments 2.5 s apart", {{256 * kKiB, milliseconds(2500), 8}}, std::nullopt},
      {"1 MiB, then a byte every 1.9 s",
       {{kMiB, milliseconds(1), 1}, {1, milliseconds(1900), 20}},
       seconds(38) - SenderPace::kWindow},
      {"1 MiB, then a few bytes a second",
       {{kMiB, milliseconds(1), 1}, {3, seconds(1), 30}},
       seconds(30) - SenderPace::kWindow},
      {"a byte a second from the start", {{1, seconds(1), 30}}, seconds(30) - SenderPace::kWindow},
  };
  for (const Case& c : cases) {
    SenderPace pace;
    Clock::time_point now = Clock::time_point(std::chrono::hours(1));
    std::uint64_t filled = 0;
    pace.restart(now, SenderPace::floor_for(filled, kDeadline));
    for (const Sending& s : c.sends) {
      for (int i = 0; i < s.count; ++i) {
        now += s.every;
        filled += s.bytes;
        pace.brought(s.bytes, now, SenderPace::floor_for(filled, kDeadline));
      }
    }
    if (!c.quiet_for) {
      EXPECT_GT(pace.quiet_since(), now) << c.name;
      continue;
    }
    // Quiet since its bucket ran empty, about a window after its last
    // useful bytes (or its start), give or take a send.
    EXPECT_LT(pace.quiet_since(), now) << c.name;
    const auto quiet = now - pace.quiet_since();
    EXPECT_NEAR(std::chrono::duration<double>(quiet).count(),
                std::chrono::duration<double>(*c.quiet_for).count(), 2.0)
        << c.name;
  }
}

// A sender that paused after a useful pace is quiet from its pause, not
// before: beside one that brought a byte every 1.9 s for a minute, it is
// the one quiet for less time.
TEST(SenderPaceTest, OneThatOnlyJustPausedIsQuietForLessThanATrickler) {
  const Clock::time_point start = Clock::time_point(std::chrono::hours(1));
  SenderPace trickler;
  SenderPace paused;
  trickler.restart(start, SenderPace::kMinPace);
  paused.restart(start, SenderPace::kMinPace);
  trickler.brought(kMiB, start + milliseconds(10), SenderPace::floor_for(kMiB, kDeadline));
  Clock::time_point now = start;
  std::uint64_t sent = 0;
  for (int i = 1; i <= 30; ++i) {
    now = start + milliseconds(1900 * i);
    trickler.brought(1, now, SenderPace::floor_for(kMiB + i, kDeadline));
  }
  // 400 KiB/s in 40 ms steps until 3 s ago.
  for (Clock::time_point at = start; at < now - seconds(3); at += milliseconds(40)) {
    sent += 16 * kKiB;
    paused.brought(16 * kKiB, at, SenderPace::floor_for(sent, kDeadline));
  }
  EXPECT_LT(trickler.quiet_since(), paused.quiet_since());
  EXPECT_LT(paused.quiet_since(), now - seconds(2));
}

// A fresh start (a new message, or the end of a wait of the node's own)
// gives a window's grace whatever came before.
TEST(SenderPaceTest, ARestartGivesAWindowsGrace) {
  SenderPace pace;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  pace.restart(now, SenderPace::kMinPace);
  now += seconds(30);
  pace.brought(1, now, SenderPace::kMinPace);
  ASSERT_LT(pace.quiet_since(), now);
  pace.restart(now, SenderPace::floor_for(8 * kMiB, kDeadline));
  EXPECT_EQ(pace.quiet_since(), now + SenderPace::kWindow);
}

TEST(SenderPaceTest, TheFloorCoversWhatAMessageHoldsWithinItsDeadline) {
  EXPECT_EQ(SenderPace::floor_for(0, kDeadline), SenderPace::kMinPace);
  EXPECT_EQ(SenderPace::floor_for(12 * kMiB, kDeadline), 12 * kMiB / 120);
  EXPECT_EQ(SenderPace::floor_for(12 * kMiB, Clock::duration::zero()), SenderPace::kMinPace);
}

}  // namespace
}  // namespace qel::transport
