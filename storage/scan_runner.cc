#include "storage/scan_runner.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "telemetry/mutex_lock.h"

namespace qel::storage {

ScanRunner::ScanRunner(Scan scan) : scan_(std::move(scan)) {}

void ScanRunner::start(boost::asio::thread_pool& pool) {
  std::uint64_t generation = 0;
  {
    telemetry::MutexLock guard(mutex_);
    stop_.store(false);
    generation = ++generation_;
  }
  boost::asio::post(pool, [this, generation] { run(generation); });
}

void ScanRunner::run(std::uint64_t generation) {
  {
    telemetry::MutexLock guard(mutex_);
    // Stopped or started again since the post: this run is not wanted. One
    // run at a time: a restart's run waits for the run it replaces.
    while (running_ && generation == generation_ && !stop_.load()) idle_.wait(mutex_);
    if (generation != generation_ || stop_.load()) return;
    running_ = true;
    ++runs_started_;
  }
  scan_(stop_);
  telemetry::MutexLock guard(mutex_);
  running_ = false;
  idle_.notify_all();
}

void ScanRunner::stop_and_wait() {
  telemetry::MutexLock guard(mutex_);
  stop_.store(true);
  idle_.notify_all();  // a run waiting for its turn gives up
  while (running_) idle_.wait(mutex_);
}

std::uint32_t ScanRunner::runs_started() const {
  telemetry::MutexLock guard(mutex_);
  return runs_started_;
}

}  // namespace qel::storage
