#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>


namespace qel::telemetry {

// The process's one metrics object. Components add to the interval counters
// directly with one atomic fetch_add (no method per counter) and skip the add
// when their collector pointer is null; timings go through the record_*
// calls, gauges through the set_* calls. Every update is lock-free,
// record_latency included: requests on every thread record theirs.
//
// snapshot() and roll() belong to the health reporter's tick: one caller at a
// time, snapshot first, then roll. Updates may run concurrently with both.
class MetricsCollector {
 public:
  using Counter = std::atomic<std::uint64_t>;

  MetricsCollector() = default;
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // Interval counters (zeroed by roll).
  Counter reads{0};
  Counter writes{0};
  Counter appends{0};
  Counter errors{0};
  Counter connections_total{0};
  Counter disconnections{0};
  Counter relay_calls{0};
  Counter relay_errors{0};
  Counter relay_pool_reused{0};
  Counter relay_pool_new_connection{0};
  Counter relay_error_count{0};
  // Timings (zeroed by roll).
  Counter relay_request_ms_sum{0};
  Counter relay_request_count{0};
  Counter relay_request_ms_last{0};
  Counter relay_batch_size_last{0};
  Counter relay_batch_size_sum{0};
  Counter relay_batch_ms_last{0};
  Counter relay_batch_ms_sum{0};
  Counter relay_batch_count{0};
  Counter group_fsync_batch_size_last{0};
  Counter group_fsync_batch_size_sum{0};
  Counter group_fsync_count{0};
  Counter group_fsync_wait_ms_last{0};
  Counter group_fsync_wait_ms_sum{0};
  Counter group_fsync_flush_ms_last{0};
  Counter group_fsync_flush_ms_sum{0};
  Counter inventory_lag_commits{0};  // gauge
  Counter inventory_update_ms_last{0};
  Counter inventory_update_ms_sum{0};
  Counter inventory_update_count{0};
  Counter merkle_dirty_buckets{0};  // gauge
  Counter metadata_index_size{0};   // gauge
  // Interval counters without a cumulative total.
  Counter metadata_index_hits{0};
  Counter metadata_index_misses{0};
  Counter hash_cache_hits{0};
  Counter hash_cache_misses{0};
  Counter worker_pool_queue_depth{0};  // gauge
  Counter worker_pool_rejected_tasks{0};
  // Interval counters with totals again.
  Counter rate_limited{0};
  Counter bytes_read{0};
  Counter bytes_written{0};

  // Cumulative totals, changed only by roll().
  struct Totals {
    Counter reads{0};
    Counter writes{0};
    Counter appends{0};
    Counter errors{0};
    Counter connections_total{0};
    Counter disconnections{0};
    Counter relay_calls{0};
    Counter relay_errors{0};
    Counter relay_pool_reused{0};
    Counter relay_pool_new_connection{0};
    Counter relay_error_count{0};
    Counter rate_limited{0};
    Counter bytes_read{0};
    Counter bytes_written{0};
  };
  Totals totals;
  Counter today_reads{0};   // reads of the current UTC day
  Counter today_writes{0};  // writes plus appends of the current UTC day
  std::atomic<std::int64_t> current_day{0};  // Unix seconds / 86400 at the last roll

  // One request latency in microseconds. Keeps at most kLatencySamples
  // samples: past that the oldest 5000 are dropped. Lock-free; a sample
  // being recorded while a snapshot reads may show as the one it replaces.
  void record_latency(std::uint64_t us);
  static constexpr std::uint64_t kLatencySamples = 10000;

  void record_relay_request(std::uint64_t ms);
  void record_relay_batch(std::uint64_t batch_size, std::uint64_t ms);
  void record_group_fsync(std::uint64_t batch_size, std::uint64_t wait_ms,
                          std::uint64_t flush_ms);
  void record_inventory_update(std::uint64_t ms);

  void set_inventory_lag_commits(std::uint64_t value);
  void set_merkle_dirty_buckets(std::uint64_t value);
  void set_metadata_index_size(std::uint64_t value);
  void set_worker_pool_queue_depth(std::uint64_t value);

  // The metrics record (schema_version 1): interval counters, totals plus the
  // current interval, latency p50/p95, timing last/avg/count, gauges and the
  // two load figures given. Changes nothing. Values are read one by one, so
  // they are not a consistent cut while updaters run.
  nlohmann::json snapshot(std::uint32_t active_connections,
                          std::uint32_t file_pool_pending) const;

  // Closes the interval: each interval counter is taken with an atomic
  // exchange to 0 and added to its total (so no increment is lost), the
  // daily counters restart on a new UTC day, timings and samples are cleared.
  // Gauges, totals and daily counters keep their values.
  void roll(std::int64_t now_unix_s);

  // Number of latency samples held (for tests and diagnostics).
  std::size_t latency_sample_count() const;

 private:
  void reset_interval();
  std::vector<std::uint64_t> latency_samples() const;

  // Sample n (counted from the interval's start) goes to slot n %
  // kLatencySamples; the newest held ones of them are the samples.
  std::atomic<std::uint64_t> latency_recorded_{0};
  std::array<std::atomic<std::uint64_t>, kLatencySamples> latency_ring_{};
};

}  // namespace qel::telemetry
