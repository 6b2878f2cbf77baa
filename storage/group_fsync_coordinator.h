#pragma once

// Batches the fsyncs of concurrent writers: the first caller of a batch
// sleeps one window, then flushes every descriptor queued meanwhile; all
// callers of the batch get its common result. With batching off, fsync is
// the plain call. One process-wide instance (instance()); tests may build
// their own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/file_ops.h"

namespace qel::telemetry {
class MetricsCollector;
}

namespace qel::storage {

class GroupFsyncCoordinator {
 public:
  GroupFsyncCoordinator() = default;
  GroupFsyncCoordinator(const GroupFsyncCoordinator&) = delete;
  GroupFsyncCoordinator& operator=(const GroupFsyncCoordinator&) = delete;

  static GroupFsyncCoordinator& instance();

  // window_ms 0 becomes 10. metrics may be null and must outlive its use.
  void configure(bool enabled, std::uint32_t window_ms, telemetry::MetricsCollector* metrics);
  bool enabled() const { return enabled_.load(); }

  // 0, or -1 with errno (EIO when any flush or close of the batch failed).
  // Blocks the calling thread for up to one window plus the batch's flush.
  // The caller keeps `fd` open and closes it itself.
  int fsync(int fd, const FileOps& ops = default_file_ops());

 private:
  struct Request {
    int fd = -1;  // a dup of the caller's descriptor, closed by the leader
    std::function<int(int)> sync;
    std::function<int(int)> close;
    std::int64_t enqueued_ms = 0;
    bool done = false;  // guarded by mutex_
    bool ok = true;     // guarded by mutex_
  };

  void flush_batch(const std::vector<std::shared_ptr<Request>>& batch);

  std::atomic<bool> enabled_{false};
  std::atomic<std::uint32_t> window_ms_{10};
  std::atomic<telemetry::MetricsCollector*> metrics_{nullptr};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Request>> queue_;  // guarded by mutex_
};

}  // namespace qel::storage
