#include "telemetry/request_logger.h"

#include <chrono>
#include <cmath>

#include "telemetry/client_text.h"
#include "telemetry/credential_mask.h"
#include "telemetry/json_writer.h"

namespace qel::telemetry {
namespace {

double round3(double ms) { return std::round(ms * 1000.0) / 1000.0; }

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json request_line(std::int64_t ts, const std::string& action,
                            const std::string& conn_id, const std::string& request_id, bool ok,
                            double duration_ms, std::optional<double> handler_ms, bool anomaly,
                            const std::string& error_code, const std::string& dropped = {}) {
  nlohmann::json line = {{"ts", ts},
          {"conn_id", conn_id},
          {"request_id", bounded_text(request_id)},
          {"action", action},
          {"ok", ok},
          {"duration_ms", round3(duration_ms)},
          {"handler_ms", handler_ms ? nlohmann::json(round3(*handler_ms)) : nlohmann::json()},
          {"anomaly", anomaly},
          {"error_code",
           error_code.empty() ? nlohmann::json() : nlohmann::json(bounded_text(error_code))},
          {"schema_version", 1}};
  if (!dropped.empty()) line["dropped"] = dropped;
  return line;
}

bool any_step_over(const RequestTrace& trace, double limit_ms) {
  for (const auto& s : trace.steps) {
    if (s.ms > limit_ms) return true;
  }
  return false;
}

}  // namespace

RequestLogger::RequestLogger(JsonWriter* writer, double anomaly_threshold_ms)
    : writer_(writer), threshold_ms_(anomaly_threshold_ms) {}

bool RequestLogger::is_anomaly(const RequestTrace& trace) const {
  return trace.total_ms > threshold_ms_ || !trace.ok ||
         any_step_over(trace, 0.7 * threshold_ms_);
}

void RequestLogger::finish(const RequestTrace& trace) const {
  if (writer_ == nullptr) return;
  const std::int64_t ts = unix_seconds();
  const bool anomaly = is_anomaly(trace);
  writer_->enqueue("requests", request_line(ts, trace.action, trace.conn_id, trace.request_id,
                                            trace.ok, trace.total_ms, trace.step_ms(kHandlerStep), anomaly,
                                            trace.error_code, trace.dropped));
  if (!anomaly) return;

  // Half the threshold names the reason, while 0.7 of it decides whether a
  // step alone makes an anomaly.
  const char* reason = !trace.ok                                    ? "error"
                       : any_step_over(trace, 0.5 * threshold_ms_) ? "step_slow"
                                                                   : "slow_request";
  nlohmann::json params = trace.params.is_null() ? nlohmann::json::object() : trace.params;
  mask_credentials(params);
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& s : trace.steps) steps.push_back({{"name", s.name}, {"ms", round3(s.ms)}});
  writer_->enqueue("anomalies",
                   {{"ts", ts},
                    {"request_id", bounded_text(trace.request_id)},
                    {"action", trace.action},
                    {"params_preview", std::move(params)},
                    {"reason", reason},
                    {"total_ms", round3(trace.total_ms)},
                    {"steps", std::move(steps)},
                    {"schema_version", 1}});
}

}  // namespace qel::telemetry
