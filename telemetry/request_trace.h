#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::telemetry {

// Times one client request: the whole of it from construction (its arrival)
// to finish (its final reply), and named steps inside it. Owned by the request's dispatcher and used by one thread
// at a time; the request logger reads it once finished.
class RequestTrace {
 public:
  struct Step {
    std::string name;
    double ms = 0.0;
  };

  // Copies the three texts and takes the start time.
  RequestTrace(std::string action, std::string conn_id, std::string request_id);

  // Closes the open step (as end_step does) and opens one named `name`.
  void step(const std::string& name);
  // Appends the open step with its elapsed time; nothing when none is open.
  // A step opened with an empty name counts as not open.
  void end_step();
  // Closes the open step, stores the outcome, sets and returns total_ms.
  double finish(bool ok, const std::string& error_code);
  // The time of the closed steps named `name`, summed; nullopt when none.
  std::optional<double> step_ms(std::string_view name) const;

  std::string action;
  std::string conn_id;
  std::string request_id;
  bool ok = true;
  std::string error_code;
  // Why a request's last reply never went ("" when it did): its outcome
  // is then error_code "dropped".
  std::string dropped;
  double total_ms = 0.0;
  std::vector<Step> steps;  // closed steps, in closing order
  nlohmann::json params;    // null unless the owner sets it; "params_preview"

 private:
  using Clock = std::chrono::steady_clock;
  static double ms_since(Clock::time_point from);

  Clock::time_point start_;
  Clock::time_point step_start_;
  std::string open_step_;
};

}  // namespace qel::telemetry
