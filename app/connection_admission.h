#pragma once

// Whether a new WebSocket connection may open: the listener asks before it
// creates a session.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::system {
class RuntimeControl;
}
namespace qel::telemetry {
class JsonWriter;
class MetricsCollector;
}
namespace qel::transport {
class ConnectionLimiter;
}

namespace qel::app {

class ConnectionAdmission {
 public:
  // Unix time in milliseconds; tests pin it.
  using UnixMillis = std::function<std::int64_t()>;

  // Every pointer must stay valid while the listener can call admit();
  // `metrics` and `writer` may be null.
  ConnectionAdmission(std::shared_ptr<system::RuntimeControl> runtime_control,
                      std::shared_ptr<transport::ConnectionLimiter> limiter,
                      std::shared_ptr<telemetry::MetricsCollector> metrics,
                      telemetry::JsonWriter* writer, UnixMillis unix_ms = nullptr);

  // False at once, counting nothing, while the node drains. Otherwise takes
  // a limiter slot for `client_address` (true), or, when the limiter is
  // full, adds 1 to rate_limited and enqueues one "rate_limits" record
  // (false). Any thread. A true result obliges the caller to release the
  // slot with the same address when the connection ends.
  bool admit(const std::string& client_address) const;

  // The "rate_limits" record of a refused connection.
  static nlohmann::json rate_limit_record(const std::string& client_address,
                                          std::int64_t unix_ms);

 private:
  // Set at construction.
  const std::shared_ptr<system::RuntimeControl> runtime_control_;
  const std::shared_ptr<transport::ConnectionLimiter> limiter_;
  const std::shared_ptr<telemetry::MetricsCollector> metrics_;
  telemetry::JsonWriter* const writer_;  // not owned
  const UnixMillis unix_ms_;
};

}  // namespace qel::app
