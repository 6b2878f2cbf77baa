#include "app/connection_placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qel::app {
namespace {

using std::chrono::milliseconds;

// One step of a script: time moves on by `after`, the threads have been
// busy `busy` milliseconds so far (negative: cannot be read), then
// connections are placed and land on `placed`, in order.
struct Step {
  int after_ms;
  std::vector<int> busy_ms;
  std::vector<std::size_t> placed;
};

struct PlacementCase {
  const char* name;
  std::size_t threads;
  std::vector<Step> steps;
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class ConnectionPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(ConnectionPlacementTest, PlacesAsScripted) {
  const PlacementCase& c = GetParam();
  ConnectionPlacement::Clock::time_point now{};
  std::vector<int> busy(c.threads, 0);
  ConnectionPlacement placement(
      c.threads,
      {[&now] { return now; },
       [&busy](std::size_t index) -> std::optional<std::chrono::nanoseconds> {
         if (busy[index] < 0) return std::nullopt;
         return milliseconds(busy[index]);
       }});
  for (std::size_t s = 0; s < c.steps.size(); ++s) {
    const Step& step = c.steps[s];
    now += milliseconds(step.after_ms);
    busy = step.busy_ms;
    std::vector<std::size_t> placed;
    for (std::size_t i = 0; i < step.placed.size(); ++i) placed.push_back(placement.next());
    EXPECT_EQ(placed, step.placed) << "step " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ConnectionPlacementTest,
    ::testing::Values(
        PlacementCase{"IdleThreadsTakeTurns", 3,
                      {{0, {0, 0, 0}, {0, 1, 2, 0}}, {1000, {10, 10, 10}, {1, 2, 0}}}},
        PlacementCase{"ABusyThreadIsPassedOver", 3,
                      {{0, {0, 0, 0}, {0, 1, 2}},
                       // Thread 1 was busy 600 of the last 1000 ms.
                       {1000, {100, 600, 0}, {0, 2, 0, 2}}}},
        PlacementCase{"JustOverHalfIsBusyJustUnderIsNot", 2,
                      {{0, {0, 0}, {0}},
                       {1000, {501, 499}, {1, 1, 1}}}},
        PlacementCase{"EveryThreadBusyTakesTurnsOverAll", 3,
                      {{0, {0, 0, 0}, {0}},
                       {1000, {900, 800, 700}, {1, 2, 0, 1}}}},
        PlacementCase{"AThreadWhoseAccountCannotBeReadIsNeverPassedOver", 2,
                      {{0, {-1, 0}, {0}},
                       {1000, {-1, 900}, {0, 0}}}},
        PlacementCase{"NothingIsBusyBeforeASecondLook", 2,
                      {{0, {5000, 0}, {0, 1, 0}}}},
        PlacementCase{"LooksAreTakenAtMostEveryQuarterSecond", 2,
                      {{0, {0, 0}, {0}},
                       // Too soon to look: thread 0's burst is not seen yet.
                       {100, {100, 0}, {1, 0}},
                       // Seen now, over the 300 ms since the first look.
                       {200, {300, 0}, {1, 1}},
                       // Quiet again since that look.
                       {300, {310, 0}, {0, 1}}}},
        PlacementCase{"BusyOnlyRecentlyIsJudgedOverTheWholeWindow", 2,
                      {{0, {0, 0}, {0}},
                       // Busy 400 of the last 1000 ms: not busy.
                       {1000, {400, 0}, {1, 0}}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::app
