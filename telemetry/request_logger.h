#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/request_trace.h"

namespace qel::telemetry {

class JsonWriter;

// The "requests" line of one request, as the writer writes it (without its
// newline): made from the facts, no JSON value built. The request id and a
// non-empty error code go through bounded_text; an empty error code and a
// missing handler time are null; times in ms are rounded to 3 decimals.
std::string requests_line(std::int64_t ts, std::string_view action, std::string_view conn_id,
                          std::string_view request_id, bool ok, double duration_ms,
                          std::optional<double> handler_ms, bool anomaly,
                          std::string_view error_code, std::string_view dropped = {});

// The "anomalies" line of a finished trace under `reason`: its params
// (an empty object when it has none) with credential values masked, and
// its steps.
std::string anomalies_line(std::int64_t ts, const RequestTrace& trace, std::string_view reason);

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
