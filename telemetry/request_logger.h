#pragma once

#include <string>
#include <string_view>

#include "telemetry/request_trace.h"

namespace qel::telemetry {

class JsonWriter;

// Turns finished request traces into "requests" lines and, for slow, failed
// or slow-step requests, "anomalies" lines. The request id and the error
// code, texts a client or the relay chose, go into the records through
// bounded_text. Holds no mutable state: callable from any thread. The writer
// must outlive the logger.
class RequestLogger {
 public:
  RequestLogger(JsonWriter* writer, double anomaly_threshold_ms);

  // With T the threshold: total over T, a failure, or any step over 0.7 T.
  bool is_anomaly(const RequestTrace& trace) const;

  // The step a dispatcher names its handler's own call; its time is
  // "handler_ms" ("duration_ms" runs to the final reply).
  static constexpr std::string_view kHandlerStep = "handle";

  // Enqueues the "requests" line (with "dropped": why, for a dropped
  // request), then the "anomalies" line when is_anomaly
  // (its "params_preview" with credential values masked).
  void finish(const RequestTrace& trace) const;

 private:
  JsonWriter* writer_;  // not owned
  double threshold_ms_;
};

}  // namespace qel::telemetry
