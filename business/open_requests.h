#pragma once

// The requests one connection has taken and not yet finished answering, and
// what their replies said.

#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/error_response.h"
#include "telemetry/mutex.h"
#include "telemetry/request_trace.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {
class MetricsCollector;
class RequestLogger;
}  // namespace qel::telemetry

namespace qel::business {

class OpenRequests;

// One request taken, open while a copy of it lives: its handler's completion
// chain holds it (inside the session pointer the handler was given) until
// the final reply has been sent. When the last copy goes, on whichever
// thread, its trace is finished: ok, or the code of the first refusal it
// got, with the time from its arrival to then; it goes to the request log
// (and to "anomalies" when failed or slow) and its time to the latency
// samples.
class OpenRequest {
 public:
  // Anything the request keeps alive until it is answered (the session's
  // request handle, a mutation's in-flight count).
  struct Keep {
    std::shared_ptr<void> session_request;
    std::shared_ptr<void> in_flight;
  };

  OpenRequest(std::shared_ptr<OpenRequests> owner, telemetry::RequestTrace trace,
              protocol::RequestIds ids, Keep keep);
  ~OpenRequest();
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;

  // Records a refusal sent for this request (only the first counts). Any
  // thread.
  void refuse(const std::string& error_code);

  // The trace, for the dispatcher to time the handler's own call; only the
  // thread that opened the request touches it, and only before it lets go
  // of its copy.
  telemetry::RequestTrace& trace() { return trace_; }

 private:
  friend class OpenRequests;

  // Set at construction.
  const std::shared_ptr<OpenRequests> owner_;
  const protocol::RequestIds ids_;
  const Keep keep_;
  telemetry::RequestTrace trace_;
};

// Created once per connection; any thread. The logger and metrics, either
// may be null, must outlive every request opened.
class OpenRequests : public std::enable_shared_from_this<OpenRequests> {
 public:
  OpenRequests(const telemetry::RequestLogger* logger, telemetry::MetricsCollector* metrics);

  // Opens a request whose trace started when it arrived; `ids` are the ids
  // it named, by which its refusals are known.
  std::shared_ptr<OpenRequest> open(telemetry::RequestTrace trace, protocol::RequestIds ids,
                                    OpenRequest::Keep keep = {});

  // Every text the connection sends passes here. A refusal (an object with
  // "status":"error") is recorded, by its "error"."code", against the
  // oldest open request of its "action" whose ids it carries; failing that,
  // against the oldest one of any action whose ids it carries, when it
  // carries any. Other texts, and texts too long to be a refusal, are
  // skipped unparsed.
  void note_reply(std::string_view text);

  // The longest text read as a possible refusal.
  static constexpr std::size_t kRefusalMaxBytes = 64 * 1024;

  std::size_t size() const EXCLUDES(mutex_);

 private:
  friend class OpenRequest;

  struct Entry {
    OpenRequest* request;
    std::string action;
    std::string refusal;
  };

  // The request is gone: returns its refusal ("" when none).
  std::string close(const OpenRequest* request) EXCLUDES(mutex_);
  void refuse(const OpenRequest* request, const std::string& error_code) EXCLUDES(mutex_);
  void finish(telemetry::RequestTrace& trace, const std::string& refusal) const;

  // Set at construction.
  const telemetry::RequestLogger* const logger_;
  telemetry::MetricsCollector* const metrics_;

  mutable telemetry::Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);  // in the order opened
};

}  // namespace qel::business
