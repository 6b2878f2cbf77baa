#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "telemetry/node_info.h"
#include "telemetry/periodic_timer.h"
#include "telemetry/tick_clock.h"

namespace qel::telemetry {

class JsonWriter;
class MetricsCollector;

struct LoadStats {
  std::uint32_t active_connections = 0;
  std::uint32_t file_pool_pending = 0;
};

// Every interval: takes the metrics snapshot, closes the metrics interval,
// adds uptime, wallet id, the server description, the connected client
// addresses and the writer's records dropped by stream ("telemetry_dropped",
// counted since the start), enqueues the record on the "health" stream and rewrites
// "host_stats.json" (0640) in the telemetry directory, whose "total_blocks"
// is what `total_blocks_provider` returns (0 when unset). The provider is
// called on the tick's thread and must not block: the start-up code's hands
// over the count the merkle cache thread keeps (MerkleTotalBlocks).
//
// Ticks run on an I/O thread of `io`, never overlapping (the next wait is
// armed when a tick ends). A tick that throws writes one stderr line and
// still re-arms. start(), stop() and destruction must not race a tick: call
// them while no I/O thread runs. Metrics and writer must outlive the
// reporter; the reporter must outlive the I/O context's last run.
class HealthReporter {
 public:
  using StatsProvider = std::function<LoadStats()>;
  using AddressProvider = std::function<std::vector<std::string>()>;
  using TotalBlocksProvider = std::function<std::int64_t()>;

  // An interval of 0 is taken as 1 second.
  HealthReporter(boost::asio::io_context& io, MetricsCollector* metrics, JsonWriter* writer,
                 std::uint32_t interval_sec, StatsProvider stats_provider, std::string wallet_id,
                 AddressProvider connected_ips_provider,
                 TotalBlocksProvider total_blocks_provider, std::string json_dir, NodeInfo node_info,
                 TickClock clock = system_tick_clock());

  HealthReporter(const HealthReporter&) = delete;
  HealthReporter& operator=(const HealthReporter&) = delete;

  // The first record comes one interval after start().
  void start();
  // No record after this; a pending wait is cancelled.
  void stop();

  std::uint32_t interval_sec() const { return interval_sec_; }

 private:
  void report();
  void write_host_stats();

  // Set at construction.
  MetricsCollector* metrics_;  // not owned
  JsonWriter* writer_;         // not owned
  const std::uint32_t interval_sec_;
  const StatsProvider stats_provider_;
  const std::string wallet_id_;
  const AddressProvider connected_ips_provider_;
  const TotalBlocksProvider total_blocks_provider_;
  const std::string json_dir_;
  const NodeInfo node_info_;
  const TickClock clock_;
  const std::chrono::steady_clock::time_point start_time_;
  PeriodicTimer timer_;
};

}  // namespace qel::telemetry
