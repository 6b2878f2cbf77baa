#pragma once

// Runs an attempt again and again, on a thread of its own, until it says
// nothing is left (then waits for wake()): the first after kFirstDelay, each
// later one after twice the delay before it, at most kLongestDelay. Whatever
// that back-off has reached, an attempt follows kFirstDelay after each
// wake(): something newly left is tried as soon as a first failure would
// be, not after the older records' long wait. The store retries so the
// commit records its recovery left unsettled: a fault that goes away (space
// freed, a descriptor limit passed, a read error gone) heals within seconds,
// and a lasting one costs one attempt every half minute.
//
// A process may touch the store's files only while it holds the writer
// lock: whoever starts the retries holds it, and whoever gives it up first
// stops them. Every member is thread-safe except where it says otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "telemetry/cond_var.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::storage {

class RecoveryRetry {
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kLongestDelay{30000};

  // `attempt` settles what it can and returns whether anything is still
  // left; it must not call back here. Attempts never overlap.
  // The delays may be shortened (tests).
  explicit RecoveryRetry(std::function<bool()> attempt,
                         std::chrono::milliseconds first_delay = kFirstDelay,
                         std::chrono::milliseconds longest_delay = kLongestDelay);
  // Stops the retries and waits for the thread.
  ~RecoveryRetry();
  RecoveryRetry(const RecoveryRetry&) = delete;
  RecoveryRetry& operator=(const RecoveryRetry&) = delete;

  // Starts the retries from the first delay, ending any earlier run first;
  // with `left` false the thread only waits for wake(). Not from inside an
  // attempt.
  void start(bool left = true) EXCLUDES(control_mutex_, mutex_);
  // Something new is left: an attempt follows the first delay after this
  // call (after the attempt in progress, if any), and the back-off begins
  // again from there. Nothing while stopped. Any thread, holding any lock
  // but this object's.
  void wake() EXCLUDES(mutex_);
  // Returns once no attempt of the thread runs and none will until the next
  // start(). Not from inside an attempt.
  void stop() EXCLUDES(control_mutex_, mutex_);
  // One attempt on the calling thread, after any attempt in progress;
  // returns whether anything is still left. Counts as a retry.
  bool attempt_now() EXCLUDES(attempt_mutex_);

  // When the last attempt began (milliseconds since the epoch); 0 before
  // the first.
  std::int64_t last_attempt_at_ms() const { return last_attempt_at_ms_.load(); }

 private:
  void run(bool left) EXCLUDES(mutex_);
  // Ends the thread, if any, and waits for it.
  void join_thread() REQUIRES(control_mutex_) EXCLUDES(mutex_);

  // Set at construction.
  const std::function<bool()> attempt_;
  const std::chrono::milliseconds first_delay_;
  const std::chrono::milliseconds longest_delay_;

  // Serialises start() and stop(): held while the thread is joined.
  telemetry::Mutex control_mutex_;
  std::thread thread_ GUARDED_BY(control_mutex_);
  // The thread's wait.
  telemetry::Mutex mutex_;
  telemetry::CondVar wake_;
  bool stop_ GUARDED_BY(mutex_) = false;
  // Set by wake(), cleared when an attempt begins; when the first wake
  // since then came.
  bool woken_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point woken_at_ GUARDED_BY(mutex_);
  telemetry::Mutex attempt_mutex_;
  std::atomic<std::int64_t> last_attempt_at_ms_{0};
};

}  // namespace qel::storage
