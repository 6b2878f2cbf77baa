/*
 * Drives BackgroundJobManager with a hand-set clock to check when jobs run and what status they
 * report. A test adds jobs, calls start, moves now forward and lets io.run_one fire the next
 * timer. Results are read from jobs_status, or from background_jobs.jsonl once the writer has
 * stopped. The derived fixtures reuse this setup with tables of aligned start times, period limits
 * and failing actions.
 */
#include "telemetry/background_job_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>

#include "telemetry/json_writer.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::telemetry {
namespace {

using testing::read_jsonl;
using testing::TempDir;

// A fake wall clock, and timers that wait microseconds instead of seconds so
// that a run of the I/O context finishes at once.
class JobManagerTest : public ::testing::Test {
 protected:
  JobManagerTest() : writer(dir.path(), 1000, 16, 2, nullptr) { writer.start(); }

  // The first function reads now at each call, so a test can move time after the manager has been
  // built. It holds this, so the clock must not outlive the fixture.
  TickClock clock() {
    return TickClock{[this] { return now; },
                    [](std::int64_t s) { return std::chrono::microseconds(s); }};
  }
  // Stops the writer before reading so that the file is complete. Call it last, after the manager
  // has stopped.
  std::vector<nlohmann::json> status_lines() {
    writer.stop();
    return read_jsonl(dir.file("background_jobs.jsonl"));
  }
  // The action keeps the runs pointer, so the counter has to outlive the manager. The non-ASCII
  // description lets a test check that such text reaches the status file unchanged.
  BackgroundJob job(std::string name, int period, bool aligned, int* runs) {
    return BackgroundJob{std::move(name), "описание", period, [runs] {
                           ++*runs;
                           return std::string("done");
                         },
                         aligned};
  }

  // Order matters: dir is built before writer, which takes its path, and is removed only after
  // writer has been destroyed.
  TempDir dir;
  JsonWriter writer;
  boost::asio::io_context io;
  std::int64_t now = 1000;
};

TEST_F(JobManagerTest, NonAlignedJobRunsInsideStartThenEveryPeriod) {
  int runs = 0;
  BackgroundJobManager m(io, &writer, clock());
  m.add_job(job("keep", 60, false, &runs));
  m.start();
  EXPECT_EQ(runs, 1);
  auto jobs = m.jobs_status();
  EXPECT_EQ(jobs[0]["status"], "ok");
  EXPECT_EQ(jobs[0]["last_result"], "done");
  EXPECT_EQ(jobs[0]["last_run_ts"], 1000);
  EXPECT_EQ(jobs[0]["next_run_ts"], 1060);

  // Time moves before the timer fires because the next run is counted from the clock: 1060 + 60 =
  // 1120. run_one handles one expiry and returns, whereas run would keep going with a job that
  // schedules itself again.
  now = 1060;
  io.run_one();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(m.jobs_status()[0]["next_run_ts"], 1120);
  m.stop();
  const auto lines = status_lines();
  ASSERT_EQ(lines.size(), 2u);  // one per run, none extra from start
  EXPECT_EQ(lines[0]["jobs"][0]["next_run_ts"], 1060);
  EXPECT_EQ(lines[0]["jobs"][0]["description"], "описание");
  EXPECT_EQ(lines[0]["schema_version"], 1);
}

struct AlignedCase {
  std::int64_t start;
  std::int64_t first_next;
  // GoogleTest finds this by argument lookup and prints it in place of the raw bytes of the case.
  friend void PrintTo(const AlignedCase& c, std::ostream* os) { *os << "start " << c.start; }
};

class AlignedJob : public JobManagerTest, public ::testing::WithParamInterface<AlignedCase> {};

TEST_P(AlignedJob, FirstRunFallsOnAMultipleOfThePeriod) {
  int runs = 0;
  now = GetParam().start;
  BackgroundJobManager m(io, &writer, clock());
  m.add_job(job("beat", 300, true, &runs));
  m.start();
  EXPECT_EQ(runs, 0);  // aligned jobs never run inside start
  EXPECT_EQ(m.jobs_status()[0]["next_run_ts"], GetParam().first_next);
  EXPECT_EQ(m.jobs_status()[0]["status"], "pending");

  now = GetParam().first_next;
  io.run_one();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(m.jobs_status()[0]["next_run_ts"], GetParam().first_next + 300);
  m.stop();
  EXPECT_EQ(status_lines().size(), 2u);  // start's own line, then the run's
}

// With a period of 300, a start at 1000 rounds up to 4 * 300 = 1200 and 1499 rounds up to 1500,
// while 1200 is already a multiple and is due at once.
INSTANTIATE_TEST_SUITE_P(Table, AlignedJob,
                         ::testing::Values(AlignedCase{1000, 1200}, AlignedCase{1200, 1200},
                                           AlignedCase{1499, 1500}));

TEST_F(JobManagerTest, PeriodZeroRunsEverySecondAndShowsZero) {
  int runs = 0;
  BackgroundJobManager m(io, &writer, clock());
  m.add_job(job("z", 0, false, &runs));
  m.start();
  // A zero period is scheduled with a step of one second, 1000 + 1, while the status goes on
  // showing the configured 0.
  EXPECT_EQ(m.jobs_status()[0]["next_run_ts"], 1001);
  EXPECT_EQ(m.jobs_status()[0]["period_sec"], 0);
}

TEST_F(JobManagerTest, NegativePeriodIsRefused) {
  int runs = 0;
  BackgroundJobManager m(io, &writer, clock());
  EXPECT_THROW(m.add_job(job("neg", -5, false, &runs)), std::invalid_argument);
}

// Every unsigned 32-bit setting is kept whole; longer periods are cut to the
// longest one. The real timer conversion must take the longest wait.
struct PeriodCase {
  std::int64_t period;
  std::int64_t kept;
  friend void PrintTo(const PeriodCase& c, std::ostream* os) { *os << "period " << c.period; }
};

class JobPeriod : public JobManagerTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(JobPeriod, IsKeptWholeAndScheduledWithoutOverflow) {
  const auto& c = GetParam();
  int runs = 0;
  // Mixes the fake time with the real wait conversion, so the longest period goes through the real
  // duration arithmetic. The test does not run io, so it never waits for these timers.
  const TickClock real_waits{[this] { return now; }, system_tick_clock().wait_for};
  BackgroundJobManager m(io, &writer, real_waits);
  BackgroundJob plain = job("long", 0, false, &runs);
  // Set here because job takes an int, which cannot hold values such as 3000000000.
  plain.period_sec = c.period;
  BackgroundJob aligned = job("long_aligned", 0, true, &runs);
  aligned.period_sec = c.period;
  ASSERT_NO_THROW(m.add_job(std::move(plain)));
  ASSERT_NO_THROW(m.add_job(std::move(aligned)));
  ASSERT_NO_THROW(m.start());

  const auto jobs = m.jobs_status();
  const std::int64_t step = c.kept == 0 ? 1 : c.kept;
  EXPECT_EQ(jobs[0]["period_sec"].get<std::int64_t>(), c.kept);
  EXPECT_EQ(jobs[0]["next_run_ts"].get<std::int64_t>(), now + step);
  EXPECT_EQ(jobs[1]["period_sec"].get<std::int64_t>(), c.kept);
  // The first Unix-time multiple of the period from now on.
  const std::int64_t first_multiple = now % step == 0 ? now : (now / step + 1) * step;
  // With now at 1000, a period of 1 gives 1000 itself, and 2147483647 gives (0 + 1) * 2147483647.
  EXPECT_EQ(jobs[1]["next_run_ts"].get<std::int64_t>(), first_multiple);
  m.stop();
}

// The values sit on both sides of the signed and unsigned 32-bit limits, where a narrower type
// would wrap or turn negative.
INSTANTIATE_TEST_SUITE_P(
    Table, JobPeriod,
    ::testing::Values(PeriodCase{0, 0}, PeriodCase{1, 1}, PeriodCase{2147483647, 2147483647},
                      PeriodCase{2147483648, 2147483648}, PeriodCase{3000000000, 3000000000},
                      PeriodCase{4294967295, 4294967295}, PeriodCase{4294967296, 4294967295},
                      PeriodCase{INT64_MAX, 4294967295}));

struct ThrowCase {
  const char* name;
  std::function<std::string()> action;
  const char* last_result;

  friend void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }
};

class ThrowingJob : public JobManagerTest, public ::testing::WithParamInterface<ThrowCase> {};

// A failing action marks the job "error" and keeps its schedule, whatever it
// throws.
TEST_P(ThrowingJob, KeepsItsSchedule) {
  BackgroundJobManager m(io, &writer, clock());
  int calls = 0;
  auto action = GetParam().action;
  // An empty action is handed over as empty. Inside the counting lambda it would look callable to
  // the manager, and the empty case would go untested.
  m.add_job({"bad", "", 10, action ? std::function<std::string()>([&calls, action] {
                                       ++calls;
                                       return action();
                                     })
                                   : nullptr,
             false});
  ::testing::internal::CaptureStderr();
  m.start();
  EXPECT_EQ(m.jobs_status()[0]["status"], "error");
  EXPECT_EQ(m.jobs_status()[0]["last_result"], GetParam().last_result);
  EXPECT_EQ(m.jobs_status()[0]["next_run_ts"], 1010);
  now = 1010;
  io.run_one();
  ::testing::internal::GetCapturedStderr();
  // Only the wrapped actions count calls. For the empty one, last_run_ts at 1010 is what shows the
  // second attempt.
  if (action) {
    EXPECT_EQ(calls, 2);
  }
  EXPECT_EQ(m.jobs_status()[0]["last_run_ts"], 1010);
  EXPECT_EQ(m.jobs_status()[0]["next_run_ts"], 1020);
}

// A thrown int carries no message, so a fixed text stands in its place.
INSTANTIATE_TEST_SUITE_P(
    Table, ThrowingJob,
    ::testing::Values(
        ThrowCase{"StdException",
                  [] () -> std::string { throw std::runtime_error("relay down"); },
                  "relay down"},
        ThrowCase{"NonStdException", [] () -> std::string { throw 42; }, "unknown error"},
        ThrowCase{"EmptyAction", nullptr, "bad_function_call"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobManagerTest, SetJobResultChangesOnlyTheFirstNamesake) {
  int runs = 0;
  BackgroundJobManager m(io, &writer, clock());
  m.add_job(job("twin", 10, true, &runs));
  m.add_job(job("twin", 10, true, &runs));
  m.start();
  m.set_job_result("twin", "relay_error", "HTTP 502");
  m.set_job_result("nobody", "x", "y");
  const auto jobs = m.jobs_status();
  EXPECT_EQ(jobs[0]["status"], "relay_error");
  EXPECT_EQ(jobs[0]["last_result"], "HTTP 502");
  // Still the aligned time, as 1000 is a multiple of 10: setting a result leaves the schedule
  // alone.
  EXPECT_EQ(jobs[0]["next_run_ts"], 1000);
  EXPECT_EQ(jobs[1]["status"], "pending");
  m.stop();
  // One line comes from start, which leaves two for the two set_job_result calls, the one with the
  // unknown name included.
  EXPECT_EQ(status_lines().size(), 3u);
}

TEST_F(JobManagerTest, StopPreventsRunsAlreadyDue) {
  int runs = 0;
  BackgroundJobManager m(io, &writer, clock());
  m.add_job(job("due", 100, true, &runs));  // 1000 is a multiple: due at once
  m.start();
  m.stop();
  // run returns once no work is left, so coming back from it also shows that the job did not
  // schedule itself again.
  io.run();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace qel::telemetry
