#include "storage/job_gate.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "telemetry/mutex_lock.h"

namespace qel::storage {

JobGate::JobGate(boost::asio::any_io_executor executor, std::size_t at_once)
    : executor_(std::move(executor)), at_once_(std::max<std::size_t>(at_once, 1)) {}

void JobGate::post(std::function<void()> job) {
  {
    telemetry::MutexLock lock(mutex_);
    if (running_ >= at_once_) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++running_;
  }
  start(std::move(job));
}

namespace {

// Lets the gate's next job go when the job it travels with is destroyed:
// after it ran, or unrun with the executor's queue (the executor stopped:
// nothing more is posted to it then).
struct Slot {
  bool ran = false;
  std::function<void(bool ran)> end;
  ~Slot() { end(ran); }
};

}  // namespace

void JobGate::start(std::function<void()> job) {
  auto slot = std::make_shared<Slot>();
  slot->end = [gate = shared_from_this()](bool ran) { gate->on_ended(ran); };
  boost::asio::post(executor_, [job = std::move(job), slot = std::move(slot)]() mutable {
    job();
    job = nullptr;
    slot->ran = true;
  });
}

void JobGate::on_ended(bool ran) {
  std::function<void()> next;
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    telemetry::MutexLock lock(mutex_);
    if (!ran) dropped.swap(waiting_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  start(std::move(next));
}

std::size_t JobGate::running() const {
  telemetry::MutexLock lock(mutex_);
  return running_;
}

std::size_t JobGate::waiting() const {
  telemetry::MutexLock lock(mutex_);
  return waiting_.size();
}

}  // namespace qel::storage
