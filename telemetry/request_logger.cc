/*
 * Turns a finished request trace into JSON lines and queues them on the writer.
 * RequestLogger::finish judges the trace first, because the verdict is itself a field of the
 * requests line, and adds an anomalies line only when it is true. The two line builders work from
 * their arguments alone, and add fields in key order since RecordLine keeps the order it is given.
 */
#include "telemetry/request_logger.h"

#include <chrono>
#include <cmath>

#include "telemetry/client_text.h"
#include "telemetry/credential_mask.h"
#include "telemetry/json_writer.h"
#include "telemetry/jsonl_files.h"
#include "telemetry/record_line.h"

namespace qel::telemetry {
namespace {

// Scales, rounds to a whole number and scales back: 12.34567 becomes 12345.67, then 12346, then
// 12.346.
double round3(double ms) { return std::round(ms * 1000.0) / 1000.0; }

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool any_step_over(const RequestTrace& trace, double limit_ms) {
  for (const auto& s : trace.steps) {
    if (s.ms > limit_ms) return true;
  }
  return false;
}

}  // namespace

std::string requests_line(std::int64_t ts, std::string_view action, std::string_view conn_id,
                          std::string_view request_id, bool ok, double duration_ms,
                          std::optional<double> handler_ms, bool anomaly,
                          std::string_view error_code, std::string_view dropped) {
  RecordLine line;
  // An unknown request's action is the client's text.
  line.text("action", bounded_text(action)).boolean("anomaly", anomaly);
  line.text("conn_id", conn_id);
  // Unlike error_code, which is null when empty, this key is left out altogether.
  if (!dropped.empty()) line.text("dropped", dropped);
  line.number("duration_ms", round3(duration_ms));
  if (error_code.empty()) {
    line.null("error_code");
  } else {
    line.text("error_code", bounded_text(error_code));
  }
  // Tests for presence, not for zero: a handler that took 0.0 ms still gets a number.
  if (handler_ms) {
    line.number("handler_ms", round3(*handler_ms));
  } else {
    line.null("handler_ms");
  }
  line.boolean("ok", ok).text("request_id", bounded_text(request_id));
  return line.integer("schema_version", 1).integer("ts", ts).take();
}

std::string anomalies_line(std::int64_t ts, const RequestTrace& trace, std::string_view reason) {
  // Masking works on a copy, so the const trace keeps its params as they were.
  nlohmann::json params = trace.params.is_null() ? nlohmann::json::object() : trace.params;
  mask_credentials(params);
  std::string steps = "[";
  for (const auto& s : trace.steps) {
    // A size above 1 means that something follows the opening bracket, so a comma is due. Two
    // steps give [{"ms":1.5,"name":"a"},{"ms":2.0,"name":"b"}].
    if (steps.size() > 1) steps += ',';
    steps += "{\"ms\":";
    append_json_number(steps, round3(s.ms));
    steps += ",\"name\":";
    append_json_string(steps, s.name);
    steps += '}';
  }
  steps += ']';
  RecordLine line;
  line.text("action", bounded_text(trace.action)).raw("params_preview", to_line(params));
  line.text("reason", reason).text("request_id", bounded_text(trace.request_id));
  line.integer("schema_version", 1).raw("steps", steps);
  return line.number("total_ms", round3(trace.total_ms)).integer("ts", ts).take();
}

RequestLogger::RequestLogger(JsonWriter* writer, double anomaly_threshold_ms)
    : writer_(writer), threshold_ms_(anomaly_threshold_ms) {}

bool RequestLogger::is_anomaly(const RequestTrace& trace) const {
  // All limits are strict. With a threshold of 1000 ms, a total of exactly 1000 is no anomaly, but
  // a successful request of 900 ms with one step of 750 is, as 750 exceeds 700.
  return trace.total_ms > threshold_ms_ || !trace.ok ||
         any_step_over(trace, 0.7 * threshold_ms_);
}

void RequestLogger::finish(const RequestTrace& trace) const {
  if (writer_ == nullptr) return;
  // Read once, so both lines of a request carry the same ts.
  const std::int64_t ts = unix_seconds();
  const bool anomaly = is_anomaly(trace);
  writer_->enqueue_line("requests", requests_line(ts, trace.action, trace.conn_id,
                                                  trace.request_id, trace.ok, trace.total_ms,
                                                  trace.step_ms(kHandlerStep), anomaly,
                                                  trace.error_code, trace.dropped));
  if (!anomaly) return;

  // Half the threshold names the reason, while 0.7 of it decides whether a
  // step alone makes an anomaly.
  const char* reason = !trace.ok                                    ? "error"
                       : any_step_over(trace, 0.5 * threshold_ms_) ? "step_slow"
                                                                   : "slow_request";
  // With a threshold of 1000 ms, a successful request of 1200 ms is step_slow if a step took 600,
  // and slow_request if its longest took 400.
  writer_->enqueue_line("anomalies", anomalies_line(ts, trace, reason));
}

}  // namespace qel::telemetry
