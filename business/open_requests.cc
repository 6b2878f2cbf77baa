/*
 * Tracks a connection's unfinished requests as raw pointers under one mutex, and hands finished
 * traces to the metrics and the log. The list owns nothing, so a request must be removed before
 * its memory goes. When the connection ends, the pointers still listed are turned into owning ones
 * before they are finished.
 */
#include "business/open_requests.h"

#include <algorithm>
#include <memory>

#include "business/request.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/mutex_lock.h"
#include "telemetry/request_logger.h"

namespace qel::business {

OpenRequests::OpenRequests(const telemetry::RequestLogger* logger,
                           telemetry::MetricsCollector* metrics)
    : logger_(logger), metrics_(metrics) {}

void OpenRequests::add(Request* request) {
  telemetry::MutexLock lock(mutex_);
  open_.push_back(request);
}

void OpenRequests::remove(const Request* request) {
  telemetry::MutexLock lock(mutex_);
  const auto it = std::find(open_.begin(), open_.end(), request);
  if (it != open_.end()) open_.erase(it);
}

void OpenRequests::drop_all() {
  // Held while finished: a request whose last copy goes meanwhile finishes
  // itself in its destructor instead.
  std::vector<Request::Pointer> held;
  {
    telemetry::MutexLock lock(mutex_);
    for (Request* request : open_) {
      if (Request::Pointer alive = request->weak_from_this().lock()) held.push_back(alive);
    }
  }
  // The mutex is released by now, since add and remove lock it too.
  for (const Request::Pointer& request : held) request->finish_unanswered();
}

std::size_t OpenRequests::size() const {
  telemetry::MutexLock lock(mutex_);
  return open_.size();
}

void OpenRequests::finish(const telemetry::RequestTrace& trace) const {
  // Milliseconds become whole microseconds: 1.5 gives 1500.
  if (metrics_) metrics_->record_latency(static_cast<std::uint64_t>(trace.total_ms * 1000.0));
  if (logger_) logger_->finish(trace);
}

}  // namespace qel::business
