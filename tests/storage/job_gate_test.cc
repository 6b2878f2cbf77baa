#include "storage/job_gate.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace qel::storage {
namespace {

// Jobs that say they started and then wait to be let go.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> started;
  std::vector<std::promise<void>> go;
  std::vector<std::shared_future<void>> gone;

  explicit HeldJobs(int count) : go(count) {
    for (auto& promise : go) gone.push_back(promise.get_future().share());
  }
  std::function<void()> job(int index) {
    return [this, index] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        started.push_back(index);
      }
      changed.notify_all();
      gone[index].wait();
    };
  }
  std::vector<int> wait_started(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started.size() >= count; });
    return started;
  }
};

TEST(JobGateTest, RunsAtMostItsShareAtOnceTheRestInOrderWithoutAThread) {
  boost::asio::thread_pool pool(4);
  auto gate = std::make_shared<JobGate>(pool.get_executor(), 2);
  HeldJobs jobs(5);
  for (int i = 0; i < 5; ++i) gate->post(jobs.job(i));

  // The first two are posted together: the pool may start them in either
  // order.
  auto first = jobs.wait_started(2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<int>{0, 1}));
  EXPECT_EQ(gate->running(), 2u);
  EXPECT_EQ(gate->waiting(), 3u);
  // The pool's other threads are free meanwhile.
  std::promise<void> other;
  boost::asio::post(pool, [&other] { other.set_value(); });
  other.get_future().wait();

  // One ends at a time, so the next start is the one that ends' alone.
  jobs.go[1].set_value();
  EXPECT_EQ(jobs.wait_started(3).back(), 2);
  jobs.go[0].set_value();
  EXPECT_EQ(jobs.wait_started(4).back(), 3);
  for (int i : {2, 3, 4}) jobs.go[i].set_value();
  EXPECT_EQ(jobs.wait_started(5).back(), 4);
  pool.join();
  EXPECT_EQ(gate->running(), 0u);
  EXPECT_EQ(gate->waiting(), 0u);
}

TEST(JobGateTest, AnExecutorThatDropsItsJobsDropsTheWaitingOnes) {
  std::optional<boost::asio::io_context> io(std::in_place);
  auto gate = std::make_shared<JobGate>(io->get_executor(), 1);
  int ran = 0;
  for (int i = 0; i < 3; ++i) gate->post([&ran] { ++ran; });
  EXPECT_EQ(gate->waiting(), 2u);
  io.reset();  // never run: its queue is destroyed
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(gate->running(), 0u);
  EXPECT_EQ(gate->waiting(), 0u);
}

}  // namespace
}  // namespace qel::storage
