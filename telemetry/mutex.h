#pragma once

#include <mutex>

#include "telemetry/thread_annotations.h"

namespace qel::telemetry {

class CondVar;

// std::mutex that clang's thread-safety analysis knows as a lock: members
// declared GUARDED_BY(mutex_) may then be touched only under a MutexLock on
// it (or between lock() and unlock()). Not recursive; not copyable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

  // Tells the analysis the calling thread holds the mutex (not checked at
  // run time): for code reached only from under the lock, such as a
  // callback the holder runs.
  void assert_held() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

}  // namespace qel::telemetry
