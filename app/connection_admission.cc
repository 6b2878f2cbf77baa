/*
 * Decides whether a connection may open and takes its slot back when it ends. A draining node is
 * checked first, then the limiter, and only a limiter refusal is counted and recorded. For the
 * HTTP port the same logic is wrapped into listener callbacks, which share one admission object so
 * that each release reaches the limiter that granted the slot.
 */
#include "app/connection_admission.h"

#include <chrono>

#include "system/runtime_control.h"
#include "telemetry/client_text.h"
#include "telemetry/json_writer.h"
#include "telemetry/metrics_collector.h"
#include "transport/connection_limiter.h"
#include "transport/http_listener.h"
#include "transport/limits_config.h"

namespace qel::app {
namespace {

// Wall clock, not steady clock, because the records carry Unix time.
std::int64_t system_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An empty `unix_ms` falls back to the system clock, so calling unix_ms_ never hits an empty
// function.
ConnectionAdmission::ConnectionAdmission(std::shared_ptr<system::RuntimeControl> runtime_control,
                                         std::shared_ptr<transport::ConnectionLimiter> limiter,
                                         std::shared_ptr<telemetry::MetricsCollector> metrics,
                                         telemetry::JsonWriter* writer, UnixMillis unix_ms)
    : runtime_control_(std::move(runtime_control)),
      limiter_(std::move(limiter)),
      metrics_(std::move(metrics)),
      writer_(writer),
      unix_ms_(unix_ms ? std::move(unix_ms) : UnixMillis(system_unix_ms)) {}

bool ConnectionAdmission::admit(const std::string& client_address) const {
  // Tested before the limiter, so a connection refused by a drain holds no slot and needs no
  // release.
  if (runtime_control_ && !runtime_control_->accepting()) return false;
  if (limiter_->try_acquire(client_address)) return true;
  if (metrics_) metrics_->rate_limited.fetch_add(1);
  if (writer_ != nullptr) {
    // A full writer queue drops the record; the refusal stands either way.
    writer_->enqueue("rate_limits", rate_limit_record(client_address, unix_ms_()));
  }
  return false;
}

void ConnectionAdmission::release(const std::string& client_address) const {
  limiter_->release(client_address);
}

nlohmann::json ConnectionAdmission::rate_limit_record(const std::string& client_address,
                                                      std::int64_t unix_ms) {
  // Integer division drops the milliseconds: 1700000000123 gives ts 1700000000, while ts_ms keeps
  // the full value.
  return nlohmann::json{{"ts", unix_ms / 1000},
                        {"ts_ms", unix_ms},
                        {"remote", telemetry::bounded_text(client_address)},
                        {"reason", "connection_limiter"},
                        {"status", "rejected"},
                        {"schema_version", 1}};
}

transport::HttpListenerOptions http_listener_options(
    const LimitsConfig& limits, std::shared_ptr<telemetry::MetricsCollector> metrics,
    telemetry::JsonWriter* writer) {
  // The null first argument is the runtime control: without it admit() goes straight to the
  // limiter, also during a drain.
  auto admission = std::make_shared<const ConnectionAdmission>(
      nullptr,
      std::make_shared<transport::ConnectionLimiter>(limits.http_max_connections,
                                                     limits.http_max_connections_per_ip),
      std::move(metrics), writer);
  transport::HttpListenerOptions options;
  // Both callbacks hold a shared pointer to the admission, which keeps it and its limiter alive as
  // long as either callback exists.
  options.admit = [admission](const std::string& address) { return admission->admit(address); };
  options.release = [admission](const std::string& address) { admission->release(address); };
  options.timeouts.request = std::chrono::milliseconds(limits.http_request_timeout_ms);
  options.timeouts.idle = std::chrono::milliseconds(limits.http_idle_timeout_ms);
  return options;
}

}  // namespace qel::app
