/*
 * Counts the jobs handed to `post_` and keeps the surplus in a deque; a finished job's place
 * either passes straight to the oldest waiting job or is given back.
 */
#include "storage/large_job_gate.h"

#include <utility>

namespace qel::storage {

LargeJobGate::LargeJobGate(Post post, std::uint32_t running_max)
    : post_(std::move(post)), running_max_(running_max) {}

void LargeJobGate::enter(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_max_ != 0 && running_ >= running_max_) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++running_;
  }
  // Called after the lock is released, so a `post_` that runs the job inline can reach leave()
  // without locking mutex_ twice on one thread.
  post_(std::move(job));
}

void LargeJobGate::leave() {
  Job next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    // The place goes to the first in line: the count stays.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  post_(std::move(next));
}

std::uint32_t LargeJobGate::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::size_t LargeJobGate::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

}  // namespace qel::storage
