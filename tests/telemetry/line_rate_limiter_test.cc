// Lines a client can cause at will: a few per second, then one count line
// at most once a second.

#include "telemetry/line_rate_limiter.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qel::telemetry {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Step {
  int at_ms;           // when the line is offered, from the first one
  std::string line;    // the line offered
  std::vector<std::string> written;  // what reaches the log for it
};

struct LimitCase {
  const char* name;
  std::vector<Step> steps;

  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class LineRateLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LineRateLimit, WritesUpToTheCapThenCountsOncePerSecond) {
  const Clock::time_point start = Clock::now();
  // The limiter's two callbacks refer to these locals: assigning now moves its clock and written
  // collects its output, so no case has to sleep.
  Clock::time_point now = start;
  std::vector<std::string> written;
  LineRateLimiter limiter("ws_session: QELR chunk for unknown batch", 2,
                          {[&now] { return now; },
                           [&written](std::string_view line) { written.emplace_back(line); }});
  for (const Step& step : GetParam().steps) {
    now = start + milliseconds(step.at_ms);
    // Emptied before each write, so the comparison covers just what this one line caused, a count
    // line included.
    written.clear();
    limiter.write(step.line);
    EXPECT_EQ(written, step.written) << "at " << step.at_ms << " ms, line " << step.line;
  }
}

const char* const kCount1 = "ws_session: QELR chunk for unknown batch: 1 similar lines suppressed";
const char* const kCount3 = "ws_session: QELR chunk for unknown batch: 3 similar lines suppressed";

// The cap is 2 lines a second. In the second case a and b use it up and c, d and e are dropped, so
// at 1000 ms the count of 3 goes out before f. The count line takes no place in the new cap: g
// still goes out as the second line and h is dropped. A count waits for the next line offered,
// however late, as d at 60000 ms shows.
INSTANTIATE_TEST_SUITE_P(
    Table, LineRateLimit,
    ::testing::Values(
        LimitCase{"UnderTheCapEverythingGoesOut",
                  {{0, "a", {"a"}}, {500, "b", {"b"}}, {1500, "c", {"c"}}, {1600, "d", {"d"}}}},
        LimitCase{"OverTheCapCountedThenReportedInTheNextSecond",
                  {{0, "a", {"a"}},
                   {1, "b", {"b"}},
                   {2, "c", {}},
                   {3, "d", {}},
                   {999, "e", {}},
                   {1000, "f", {kCount3, "f"}},
                   {1001, "g", {"g"}},
                   {1002, "h", {}}}},
        LimitCase{"CountComesWithTheFirstLineAfterALongQuiet",
                  {{0, "a", {"a"}},
                   {0, "b", {"b"}},
                   {0, "c", {}},
                   {60000, "d", {kCount1, "d"}},
                   {60001, "e", {"e"}}}},
        LimitCase{"NoCountLineWhenNothingWasSuppressed",
                  {{0, "a", {"a"}}, {0, "b", {"b"}}, {1000, "c", {"c"}}}}));

// The clock stands still, so the 4 x 1000 writes fall in one second: five get through and no count
// line follows.
TEST(LineRateLimiter, ConcurrentWritersShareOneCap) {
  std::vector<std::string> written;
  std::mutex written_mutex;
  LineRateLimiter limiter("stray", 5,
                          {[] { return Clock::time_point{}; },
                           [&](std::string_view line) {
                             // The callback runs on the writer threads, so the vector has its own
                             // lock. Its size is read without the lock only after the joins.
                             std::lock_guard<std::mutex> lock(written_mutex);
                             written.emplace_back(line);
                           }});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&limiter] {
      for (int i = 0; i < 1000; ++i) limiter.write("line");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written.size(), 5u);
}

}  // namespace
}  // namespace qel::telemetry
