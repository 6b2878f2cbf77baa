#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <boost/asio/thread_pool.hpp>

#include "telemetry/cond_var.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::storage {

// Runs a long scan of the store on a worker pool, and stops it again: a
// process may touch the store's files only while it holds the writer lock,
// so whoever gives the lock up first stops the scan and waits for it.
//
// The scan gets a stop flag and must return soon after it is set (at the
// next file). A run is counted from the moment it starts on its pool, not
// from the post, so a run the pool never starts (stopped at shutdown, or
// queued behind the thread that waits) holds no one up and, once stopped,
// never runs. Every member is thread-safe; the runner must outlive the pool
// it posts to, or the pool must be joined first.
class ScanRunner {
 public:
  using Scan = std::function<void(const std::atomic<bool>& stop)>;

  explicit ScanRunner(Scan scan);
  ScanRunner(const ScanRunner&) = delete;
  ScanRunner& operator=(const ScanRunner&) = delete;

  // Clears the stop flag and posts one run to `pool`. A run posted earlier
  // that has not started yet is dropped. A scan that throws is the scan's
  // own business: it must not.
  void start(boost::asio::thread_pool& pool) EXCLUDES(mutex_);
  // Sets the stop flag and returns once no run is in progress; a posted run
  // not started yet never runs. Any thread but the scan's own.
  void stop_and_wait() EXCLUDES(mutex_);

  std::uint32_t runs_started() const EXCLUDES(mutex_);  // since construction
  bool stopping() const { return stop_.load(); }        // a stop was asked since the last start

 private:
  void run(std::uint64_t generation) EXCLUDES(mutex_);

  // Set at construction.
  const Scan scan_;

  std::atomic<bool> stop_{false};  // written under mutex_, read by the scan
  mutable telemetry::Mutex mutex_;
  telemetry::CondVar idle_;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // the run start() last posted
  bool running_ GUARDED_BY(mutex_) = false;
  std::uint32_t runs_started_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qel::storage
