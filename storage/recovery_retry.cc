#include "storage/recovery_retry.h"

#include <algorithm>
#include <utility>

#include "telemetry/mutex_lock.h"

namespace qel::storage {

RecoveryRetry::RecoveryRetry(std::function<bool()> attempt) : attempt_(std::move(attempt)) {}

RecoveryRetry::~RecoveryRetry() { stop(); }

void RecoveryRetry::start(bool left) {
  telemetry::MutexLock control(control_mutex_);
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
  std::chrono::milliseconds delay = kFirstDelay;
  for (;;) {
    {
      telemetry::MutexLock guard(mutex_);
      if (!left) {
        while (!stop_ && !woken_) wake_.wait(mutex_);
        delay = kFirstDelay;
      }
      const auto due = std::chrono::steady_clock::now() + delay;
      while (!stop_ && wake_.wait_until(mutex_, due)) {
      }
      if (stop_) return;
      // A wake from here on is for what this attempt may not see.
      woken_ = false;
    }
    left = attempt_now();
    delay = std::min(delay * 2, kLongestDelay);
  }
}

}  // namespace qel::storage
