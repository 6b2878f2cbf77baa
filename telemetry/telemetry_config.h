#pragma once

// The telemetry section of the node's configuration (YAML mapping "telemetry").
// The start-up code loads it with the rest of the configuration; a default-
// constructed record holds the node's defaults.

#include <cstdint>
#include <string>

namespace qel {

// Mapping "telemetry".
struct TelemetryConfig {
  // Empty: "<storage.data_dir>/telemetry", set by the configuration loader.
  std::string json_dir;
  uint32_t snapshot_interval_sec = 10;
  uint32_t log_max_size_mb = 16;
  uint32_t log_rotate_count = 2;
  uint32_t log_retention_hours = 24;
  uint32_t writer_queue_size = 8192;
  uint32_t overflow_alert_threshold = 100;  // stored only
  double anomaly_threshold_ms = 500.0;
  uint32_t system_stats_interval_sec = 60;
  uint32_t ws_log_max_entries = 5000;
  uint32_t ws_log_max_body_chars = 2048;

  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

}  // namespace qel
