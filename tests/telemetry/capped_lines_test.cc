// Each topic of capped lines keeps its own cap, shared by every writer.

#include "telemetry/capped_lines.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/mutex.h"
#include "telemetry/mutex_lock.h"

namespace qel::telemetry {
namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// Stands in for clock and output. The hooks hold this, so a Recorder has to stay in place and
// outlive the CappedLines using it. Time stands still until a test moves now.
struct Recorder {
  Clock::time_point now{};
  std::vector<std::string> written;

  LineRateLimiter::Hooks hooks() {
    return {[this] { return now; },
            [this](std::string_view line) { written.emplace_back(line); }};
  }
};

TEST(CappedLines, EachTopicHasItsOwnCap) {
  Recorder recorder;
  CappedLines lines(recorder.hooks(), 2);
  for (int i = 0; i < 4; ++i) {
    lines.write("close 1007", "a" + std::to_string(i));
    lines.write("json_writer", "b" + std::to_string(i));
  }
  EXPECT_THAT(recorder.written, ElementsAre("a0", "b0", "a1", "b1"));

  recorder.written.clear();
  // In the new second, each topic's next line is preceded by a notice of its own 4 - 2 = 2 dropped
  // lines.
  recorder.now += std::chrono::seconds(1);
  lines.write("json_writer", "b4");
  lines.write("close 1007", "a4");
  EXPECT_THAT(recorder.written,
              ElementsAre("json_writer: 2 similar lines suppressed", "b4",
                          "close 1007: 2 similar lines suppressed", "a4"));
}

TEST(CappedLines, WritersOnManyThreadsShareATopicsCap) {
  std::vector<std::string> written;
  Mutex written_mutex;
  // The clock is frozen, so no new second begins and no notice is added to the count.
  CappedLines lines({[] { return Clock::time_point{}; },
                     [&](std::string_view line) {
                       MutexLock lock(written_mutex);
                       written.emplace_back(line);
                     }},
                    CappedLines::kLinesPerSecond);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&lines] {
      for (int i = 0; i < 100; ++i) lines.write("timeout", "line");
    });
  }
  for (auto& thread : threads) thread.join();
  // Of 4 * 100 = 400 attempts only one cap's worth gets through; a cap per thread would let more
  // pass.
  EXPECT_EQ(written.size(), CappedLines::kLinesPerSecond);
}

}  // namespace
}  // namespace qel::telemetry
