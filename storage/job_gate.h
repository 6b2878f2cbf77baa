#pragma once

// Runs at most a set number of jobs at once on an executor: the rest wait
// in order, holding no thread, and each start as one ends. So one class of
// work (reads of large blocks) takes no more than its share of a pool
// whose other work (large writes' parse, decode and store) must not queue
// behind it.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::storage {

// Thread-safe: one mutex, held only to count; jobs run outside it. Create
// with std::make_shared: running jobs keep the gate alive.
class JobGate : public std::enable_shared_from_this<JobGate> {
 public:
  // `at_once` is at least 1.
  JobGate(boost::asio::any_io_executor executor, std::size_t at_once);
  JobGate(const JobGate&) = delete;
  JobGate& operator=(const JobGate&) = delete;

  // Posts `job` to the executor now, or once fewer than at_once run. Once
  // the executor drops a job unrun (it stopped), the waiting ones are
  // dropped too, unrun.
  void post(std::function<void()> job) EXCLUDES(mutex_);

  std::size_t running() const EXCLUDES(mutex_);
  std::size_t waiting() const EXCLUDES(mutex_);

 private:
  // Posts `job`, which lets the next waiting one go when it has run; one
  // destroyed unrun (the executor stopped) drops the waiting ones.
  void start(std::function<void()> job);
  void on_ended(bool ran) EXCLUDES(mutex_);

  const boost::asio::any_io_executor executor_;
  const std::size_t at_once_;
  mutable telemetry::Mutex mutex_;
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  std::deque<std::function<void()>> waiting_ GUARDED_BY(mutex_);
};

}  // namespace qel::storage
