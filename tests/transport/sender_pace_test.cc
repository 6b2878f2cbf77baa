// A sender's pace: what it brought over the last window of its own time,
// whatever the shape of its sends; an honest pause of a few seconds leaves
// most of it, and the node holding it back leaves all of it.

#include "transport/sender_pace.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

using Clock = SenderPace::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

TEST(SenderPaceTest, APaceIsWhatCameOverTheLastWindow) {
  // Bursts of `bytes` every `every`, `count` times.
  struct Sending {
    std::uint64_t bytes;
    Clock::duration every;
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Sending> sends;  // one after another
    double low;                  // the pace read at the last send, bytes/s
    double high;
  };
  const Case cases[] = {
      {"a steady 24 KiB/s", {{24 * kKiB, seconds(1), 30}}, 22 * kKiB, 28 * kKiB},
      {"a steady 100 KiB/s in 4 KiB frames", {{4 * kKiB, milliseconds(40), 500}}, 95 * kKiB,
       105 * kKiB},
      {"fragments 2.5 s apart", {{256 * kKiB, milliseconds(2500), 8}}, 90 * kKiB, 150 * kKiB},
      {"1 MiB, then a byte every 1.9 s",
       {{kMiB, milliseconds(1), 1}, {1, milliseconds(1900), 20}}, 0, 1},
      {"1 MiB, then 145 bytes every 2.3 s",
       {{kMiB, milliseconds(1), 1}, {145, milliseconds(2300), 20}}, 40, 90},
      {"200 KiB/s, then a 4 s pause",
       {{20 * kKiB, milliseconds(100), 100}, {0, seconds(4), 1}}, 50 * kKiB, 70 * kKiB},
      {"a first burst, no more", {{64 * kKiB, milliseconds(100), 1}}, 100 * kKiB, 130 * kKiB},
  };
  for (const Case& c : cases) {
    SenderPace pace;
    Clock::time_point now = Clock::time_point(std::chrono::hours(1));
    pace.restart(now);
    std::uint64_t total = 0;
    for (const Sending& s : c.sends) {
      for (int i = 0; i < s.count; ++i) {
        now += s.every;
        total += s.bytes;
        pace.brought(s.bytes, now);
      }
    }
    const SenderPace::Reading reading = pace.read(now);
    EXPECT_EQ(reading.brought, total) << c.name;
    EXPECT_GE(reading.pace, c.low) << c.name;
    EXPECT_LE(reading.pace, c.high) << c.name;
  }
}

// While the node holds a sender back its time stands still: its pace is what
// it was when the wait began, and the wait is told apart. A message come
// whole stays held until the next one starts.
TEST(SenderPaceTest, TheNodesWaitsLeaveThePaceAsItWas) {
  SenderPace pace;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  pace.restart(now);
  for (int i = 0; i < 50; ++i) pace.brought(10 * kKiB, now += milliseconds(100));
  const double before = pace.read(now).pace;
  pace.hold(now);
  now += seconds(30);
  EXPECT_DOUBLE_EQ(pace.read(now).pace, before);
  EXPECT_EQ(pace.read(now).held_back, seconds(30));
  EXPECT_TRUE(pace.read(now).held);
  pace.release(now);
  EXPECT_FALSE(pace.read(now).held);
  EXPECT_DOUBLE_EQ(pace.read(now).pace, before);
  // Time after the wait is the sender's again.
  now += seconds(11);
  EXPECT_EQ(pace.read(now).pace, 0);
  EXPECT_EQ(pace.read(now).held_back, seconds(30));
  // Whole: held, whatever lets go of a wait for room, until a new message.
  pace.complete(now);
  pace.release(now += seconds(20));
  EXPECT_TRUE(pace.read(now).whole);
  EXPECT_TRUE(pace.read(now).held);
  EXPECT_EQ(pace.read(now).held_back, seconds(50));
  // A new message starts afresh.
  pace.restart(now);
  EXPECT_EQ(pace.read(now).brought, 0u);
  EXPECT_FALSE(pace.read(now).whole);
  EXPECT_EQ(pace.read(now).held_back, Clock::duration::zero());
}

}  // namespace
}  // namespace qel::transport
