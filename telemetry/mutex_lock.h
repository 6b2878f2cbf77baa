#pragma once

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {

// Holds a Mutex for its scope, as std::unique_lock does: unlock() and lock()
// let the holder drop the mutex for a while (it is released at the end of
// the scope only when held). The mutex must outlive the lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace qel::telemetry
