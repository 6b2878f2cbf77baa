#include "storage/large_job_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::storage {
namespace {

// Jobs are named by number; "posting" one records it, and leave() is
// called for the job that finished. Each case enters `entered` jobs with
// `running_max`, then lets `finished` of them finish: posted lists what was
// handed to the pool, in order.
TEST(LargeJobGateTest, PostsUpToTheBoundAndTheRestInOrderAsJobsFinish) {
  struct Case {
    const char* name;
    std::uint32_t running_max;
    int entered;
    int finished;
    std::vector<int> posted;
    std::uint32_t running;
    std::size_t waiting;
  };
  const Case cases[] = {
      {"no bound posts every job", 0, 4, 0, {0, 1, 2, 3}, 4, 0},
      {"bound holds the rest", 2, 4, 0, {0, 1}, 2, 2},
      {"each finish posts the first waiting", 2, 4, 1, {0, 1, 2}, 2, 1},
      {"finishes past the line lower the count", 2, 4, 3, {0, 1, 2, 3}, 1, 0},
      {"bound of one runs one at a time", 1, 3, 2, {0, 1, 2}, 1, 0},
      {"all finished", 1, 3, 3, {0, 1, 2}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<int> posted;
    LargeJobGate gate([&](LargeJobGate::Job job) { job(); }, c.running_max);
    for (int i = 0; i < c.entered; ++i) gate.enter([&posted, i] { posted.push_back(i); });
    for (int i = 0; i < c.finished; ++i) gate.leave();
    EXPECT_EQ(posted, c.posted) << c.name;
    EXPECT_EQ(gate.running(), c.running) << c.name;
    EXPECT_EQ(gate.waiting(), c.waiting) << c.name;
  }
}

}  // namespace
}  // namespace qel::storage
