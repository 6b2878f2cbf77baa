/*
 * Runs a trigger through scripted cycles on a made-up clock and checks the reason it gives at
 * each. A step calls decide first and, if it carries an outcome, reports the end of the run
 * through schedule_next at the same instant. What one step leaves in the trigger decides the next,
 * so the order of steps within a scenario matters, while each scenario starts with a new trigger.
 */
#include "telemetry/merkle_trigger.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

namespace qel::storage {
namespace {

using R = MerkleTriggerReason;

// at_sec counts from the scenario's start, not from the step before.
struct Step {
  bool enabled;
  bool dirty;
  int at_sec;
  R expected;
  std::optional<bool> run_ok = std::nullopt;  // when set, the run ends at `at_sec` with this outcome
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;

  friend void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }
};

class MerkleTriggerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(MerkleTriggerScenario, DecidesEachCycle) {
  // The period is 300 s and the retry delay 15 s: a success at 0 gives none at 299 and periodic at
  // 300, a failure at 0 holds until 15.
  MerkleTrigger trigger(300, 15);
  const auto t0 = MerkleTrigger::Clock::time_point(std::chrono::hours(1000));
  int i = 0;
  for (const auto& s : GetParam().steps) {
    const auto now = t0 + std::chrono::seconds(s.at_sec);
    EXPECT_EQ(trigger.decide(s.enabled, s.dirty, now), s.expected) << "step " << i;
    if (s.run_ok) trigger.schedule_next(now, *s.run_ok);
    ++i;
  }
}

// In the failure scenario the second failure, at 15, starts a new delay: 15 + 15 = 30, so 29 still
// gives none.
INSTANTIATE_TEST_SUITE_P(
    Table, MerkleTriggerScenario,
    ::testing::Values(
        Scenario{"DisabledNeverRuns", {{false, true, 0, R::none}, {false, false, 400, R::none}}},
        Scenario{"ActivationFirstWithOrWithoutMarker",
                 {{true, true, 0, R::activation, true}, {true, false, 1, R::none}}},
        Scenario{"MarkerGivesInvalidation",
                 {{true, false, 0, R::activation, true},
                  {true, true, 10, R::invalidation, true},
                  {true, false, 11, R::none}}},
        Scenario{"PeriodicCountsFromTheEndOfTheLastSuccess",
                 {{true, false, 0, R::activation, true},
                  {true, false, 299, R::none},
                  {true, false, 300, R::periodic, true},
                  {true, false, 599, R::none},
                  {true, false, 600, R::periodic}}},
        Scenario{"FailureHoldsOffEveryReasonForRetryDelay",
                 {{true, false, 0, R::activation, false},
                  {true, true, 14, R::none},
                  {true, true, 15, R::invalidation, false},
                  {true, false, 29, R::none},
                  // The periodic time was never set: due as soon as allowed.
                  {true, false, 30, R::periodic, true},
                  {true, false, 31, R::none}}},
        Scenario{"FailedPeriodicComesBackAsPeriodic",
                 {{true, false, 0, R::activation, true},
                  {true, false, 300, R::periodic, false},
                  {true, false, 314, R::none},
                  {true, false, 315, R::periodic}}},
        Scenario{"RegainingTheRoleWithinRetryActivatesAtOnce",
                 {{true, false, 0, R::activation, false},
                  {false, false, 5, R::none},
                  {true, false, 6, R::activation}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MerkleTriggerName, Table) {
  EXPECT_EQ(merkle_trigger_name(R::none), "none");
  EXPECT_EQ(merkle_trigger_name(R::activation), "activation");
  EXPECT_EQ(merkle_trigger_name(R::invalidation), "invalidation");
  EXPECT_EQ(merkle_trigger_name(R::periodic), "periodic");
  // A value outside the ones above must still give a name.
  EXPECT_EQ(merkle_trigger_name(static_cast<R>(9)), "none");
}

}  // namespace
}  // namespace qel::storage
