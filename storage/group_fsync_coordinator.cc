/*
 * Gathers the fsync calls of several threads into one batch with one result. The caller that finds
 * the queue empty leads: it sleeps for the window, takes the whole queue and flushes it, while the
 * others wait on the condition variable. Each request holds its own duplicate descriptor and is
 * shared between its caller and the leader.
 */
#include "storage/group_fsync_coordinator.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "telemetry/metrics_collector.h"

namespace qel::storage {

namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleep_ms(std::uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns, as the nanosecond part must stay below one second.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the remaining time back into left, so a signal does not restart the full
  // window.
  while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

}  // namespace

GroupFsyncCoordinator& GroupFsyncCoordinator::instance() {
  static GroupFsyncCoordinator coordinator;
  return coordinator;
}

void GroupFsyncCoordinator::configure(bool enabled, std::uint32_t window_ms,
                                      telemetry::MetricsCollector* metrics) {
  enabled_ = enabled;
  window_ms_ = window_ms == 0 ? 10 : window_ms;
  metrics_ = metrics;
}

int GroupFsyncCoordinator::fsync(int fd, const FileOps& ops) {
  if (!enabled_) return ops.fsync(fd);
  int duplicate = ::dup(fd);
  // With no descriptor to queue, the caller flushes alone and gets its own result.
  if (duplicate < 0) return ops.fsync(fd);

  auto request = std::make_shared<Request>();
  request->fd = duplicate;
  request->sync = ops.fsync;
  request->close = ops.close;
  request->enqueued_ms = steady_ms();
  bool leader = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and push share one lock, so a batch has exactly one leader.
    leader = queue_.empty();
    queue_.push_back(request);
  }
  if (leader) {
    sleep_ms(window_ms_);
    std::vector<std::shared_ptr<Request>> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(queue_);
    }
    // Callers arriving from here on lead the next batch.
    if (!batch.empty()) flush_batch(batch);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return request->done; });
  if (!request->ok) {
    errno = EIO;
    return -1;
  }
  return 0;
}

void GroupFsyncCoordinator::flush_batch(const std::vector<std::shared_ptr<Request>>& batch) {
  std::int64_t t0 = steady_ms();
  std::int64_t wait = t0 - batch.front()->enqueued_ms;
  // One failure fails the whole batch, yet the loop goes on so that every duplicate is still
  // flushed and closed.
  bool ok = true;
  for (const auto& request : batch) {
    if (request->sync(request->fd) != 0) ok = false;
    if (request->close(request->fd) != 0) ok = false;
  }
  std::int64_t t1 = steady_ms();
  if (auto* metrics = metrics_.load()) {
    metrics->record_group_fsync(batch.size(), static_cast<std::uint64_t>(wait < 0 ? 0 : wait),
                                static_cast<std::uint64_t>(t1 - t0));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& request : batch) {
      request->ok = ok;
      request->done = true;
    }
  }
  cv_.notify_all();
}

}  // namespace qel::storage
