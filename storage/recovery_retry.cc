/*
 * Runs the attempt callback on one background thread: while it returns true the thread tries again
 * after a delay that doubles up to the longest, and after false it sleeps until woken.
 * control_mutex_ keeps start and stop apart, mutex_ guards the flags, and attempt_mutex_ keeps
 * attempts from overlapping.
 */
#include "storage/recovery_retry.h"

#include <algorithm>
#include <utility>

#include "telemetry/mutex_lock.h"

namespace qel::storage {

RecoveryRetry::RecoveryRetry(std::function<bool()> attempt, std::chrono::milliseconds first_delay,
                             std::chrono::milliseconds longest_delay)
    : attempt_(std::move(attempt)), first_delay_(first_delay), longest_delay_(longest_delay) {}

RecoveryRetry::~RecoveryRetry() { stop(); }

void RecoveryRetry::start(bool left) {
  telemetry::MutexLock control(control_mutex_);
  // Assigning to a std::thread that is still joinable terminates the program, so an earlier thread
  // ends first. That sets stop_, hence the reset below.
  join_thread();
  {
    telemetry::MutexLock guard(mutex_);
    stop_ = false;
    woken_ = false;
  }
  thread_ = std::thread([this, left] { run(left); });
}

void RecoveryRetry::wake() {
  {
    telemetry::MutexLock guard(mutex_);
    // Only the first wake of a burst sets the time, so repeated wakes cannot keep pushing the
    // attempt back.
    if (!woken_) woken_at_ = std::chrono::steady_clock::now();
    woken_ = true;
  }
  wake_.notify_all();
}

void RecoveryRetry::stop() {
  telemetry::MutexLock control(control_mutex_);
  join_thread();
}

void RecoveryRetry::join_thread() {
  {
    telemetry::MutexLock guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool RecoveryRetry::attempt_now() {
  telemetry::MutexLock guard(attempt_mutex_);
  last_attempt_at_ms_.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  return attempt_();
}

void RecoveryRetry::run(bool left) {
  std::chrono::milliseconds delay = first_delay_;
  for (;;) {
    {
      telemetry::MutexLock guard(mutex_);
      if (!left) {
        while (!stop_ && !woken_) wake_.wait(mutex_);
      }
      auto due = std::chrono::steady_clock::now() + delay;
      for (;;) {
        if (stop_) return;
        if (woken_) {
          // With a first delay of 1 s and an attempt due at 8 s, a wake at 2 s moves it to 3 s.
          due = std::min(due, woken_at_ + first_delay_);
          delay = first_delay_;
        }
        if (!wake_.wait_until(mutex_, due)) break;
      }
      if (stop_) return;
      // A wake from here on is for what this attempt may not see.
      woken_ = false;
    }
    // Runs with mutex_ released, so wake() can record new work during a long attempt.
    left = attempt_now();
    delay = std::min(delay * 2, longest_delay_);
  }
}

}  // namespace qel::storage
