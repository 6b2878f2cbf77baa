#pragma once

// The requests one connection has taken and not yet finished.

#include <cstddef>
#include <vector>

#include "telemetry/mutex.h"
#include "telemetry/request_trace.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {
class MetricsCollector;
class RequestLogger;
}  // namespace qel::telemetry

namespace qel::business {

class Request;

// Created once per connection and kept alive by its requests; any thread.
// The logger and metrics, either may be null, must outlive every request.
class OpenRequests {
 public:
  OpenRequests(const telemetry::RequestLogger* logger, telemetry::MetricsCollector* metrics);

  // Finishes, as dropped with their connection's cause, the requests still
  // open: the connection has ended, whoever still holds them. Call once
  // the session reported its end.
  void drop_all() EXCLUDES(mutex_);

  std::size_t size() const EXCLUDES(mutex_);

 private:
  friend class Request;

  void add(Request* request) EXCLUDES(mutex_);
  void remove(const Request* request) EXCLUDES(mutex_);
  // Writes a finished request's line and its latency sample.
  void finish(const telemetry::RequestTrace& trace) const;

  // Set at construction.
  const telemetry::RequestLogger* const logger_;
  telemetry::MetricsCollector* const metrics_;

  mutable telemetry::Mutex mutex_;
  std::vector<Request*> open_ GUARDED_BY(mutex_);
};

}  // namespace qel::business
