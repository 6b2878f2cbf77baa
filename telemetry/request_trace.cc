/*
 * Times a request and its steps on a steady clock, which wall-clock changes do not move. step and
 * finish both go through end_step first, so at most one step is open and steps never overlap; time
 * between steps counts only towards the total.
 */
#include "telemetry/request_trace.h"

#include <utility>

namespace qel::telemetry {

RequestTrace::RequestTrace(std::string action, std::string conn_id, std::string request_id)
    : action(std::move(action)),
      conn_id(std::move(conn_id)),
      request_id(std::move(request_id)),
      start_(Clock::now()) {}

double RequestTrace::ms_since(Clock::time_point from) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from);
  return static_cast<double>(ns.count()) / 1e6;
}

void RequestTrace::step(const std::string& name) {
  end_step();
  open_step_ = name;
  step_start_ = Clock::now();
}

void RequestTrace::end_step() {
  if (open_step_.empty()) return;
  steps.push_back({std::move(open_step_), ms_since(step_start_)});
  // The moved-from name must be made empty, or a second end_step could record the step again.
  open_step_.clear();
}

double RequestTrace::finish(bool ok_value, const std::string& code) {
  end_step();
  ok = ok_value;
  error_code = code;
  total_ms = ms_since(start_);
  return total_ms;
}

std::optional<double> RequestTrace::step_ms(std::string_view name) const {
  std::optional<double> total;
  for (const Step& s : steps) {
    if (s.name == name) total = total.value_or(0.0) + s.ms;
  }
  return total;
}

}  // namespace qel::telemetry
