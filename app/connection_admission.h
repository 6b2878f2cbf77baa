#pragma once

// Whether a new connection may open: the WebSocket listener asks before it
// creates a session, the HTTP listener as it accepts. Each port has its own
// admission over its own limiter.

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
struct HttpListenerOptions;
}
namespace qel {
struct LimitsConfig;
}

namespace qel::app {

class ConnectionAdmission {
 public:
  // Unix time in milliseconds; tests pin it.
  using UnixMillis = std::function<std::int64_t()>;

  // Every pointer must stay valid while the listener can call admit();
  // `metrics` and `writer` may be null. Without `runtime_control` a drain
  // refuses nothing (the health port must answer through a drain).
  ConnectionAdmission(std::shared_ptr<system::RuntimeControl> runtime_control,
                      std::shared_ptr<transport::ConnectionLimiter> limiter,
                      std::shared_ptr<telemetry::MetricsCollector> metrics,
                      telemetry::JsonWriter* writer, UnixMillis unix_ms = nullptr);

  // False at once, counting nothing, while the node drains (when there is a
  // runtime control). Otherwise takes a limiter slot for `client_address`
  // (true), or, when the limiter is full, adds 1 to rate_limited and
  // enqueues one "rate_limits" record (false). Any thread. A true result obliges the caller to release the
  // slot with the same address when the connection ends.
  bool admit(const std::string& client_address) const;
  // Gives back the slot of an admitted connection that ended. Any thread.
  void release(const std::string& client_address) const;

  // The "rate_limits" record of a refused connection; the address, which a
  // proxy's header may name, is cut by bounded_text.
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

// The HTTP port's admission: a limiter of its own over
// `limits.http_max_connections` and `limits.http_max_connections_per_ip`
// (refusals counted and recorded as the WebSocket port's are), and the
// request and idle timeouts of `limits`. `metrics` and `writer` as above.
transport::HttpListenerOptions http_listener_options(
    const LimitsConfig& limits, std::shared_ptr<telemetry::MetricsCollector> metrics,
    telemetry::JsonWriter* writer);

}  // namespace qel::app
