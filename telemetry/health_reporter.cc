/*
 * Turns the metrics counters into a periodic health record and a small totals file. The timer
 * calls report(), which builds the record in one pass, queues it if there is a writer, and ends
 * with write_host_stats(). The file reads the collector's counters directly, not the record, so it
 * is also written when there is no writer.
 */
#include "telemetry/health_reporter.h"

#include "telemetry/json_writer.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/replace_file.h"

namespace qel::telemetry {

// The timer is built from interval_sec_ and clock_, so both must stay declared before it in the
// class. Uptime counts from this construction, not from start().
HealthReporter::HealthReporter(boost::asio::io_context& io, MetricsCollector* metrics,
                               JsonWriter* writer, std::uint32_t interval_sec,
                               StatsProvider stats_provider, std::string wallet_id,
                               AddressProvider connected_ips_provider,
                               TotalBlocksProvider total_blocks_provider, std::string json_dir,
                               NodeInfo node_info, TickClock clock)
    : metrics_(metrics),
      writer_(writer),
      // Zero would re-arm without delay and spin an I/O thread.
      interval_sec_(interval_sec == 0 ? 1 : interval_sec),
      stats_provider_(std::move(stats_provider)),
      wallet_id_(std::move(wallet_id)),
      connected_ips_provider_(std::move(connected_ips_provider)),
      total_blocks_provider_(std::move(total_blocks_provider)),
      json_dir_(std::move(json_dir)),
      node_info_(std::move(node_info)),
      clock_(std::move(clock)),
      start_time_(std::chrono::steady_clock::now()),
      timer_(io, "health_reporter: tick", interval_sec_, clock_, [this] { report(); }) {}

void HealthReporter::start() { timer_.start(); }

void HealthReporter::stop() { timer_.stop(); }

void HealthReporter::report() {
  const LoadStats load = stats_provider_ ? stats_provider_() : LoadStats{};
  nlohmann::json record = metrics_->snapshot(load.active_connections, load.file_pool_pending);
  // Comes after the snapshot because it closes the interval that the snapshot describes.
  metrics_->roll(clock_.unix_now());
  // The steady clock keeps uptime free of wall clock changes; fractions are cut, so 59.9 seconds
  // gives 59.
  record["uptime_sec"] = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start_time_)
                             .count();
  record["wallet_id"] = wallet_id_;
  // Either a version or a domain is enough for the whole description to go in; with both empty it
  // is left out, even if other fields are set.
  if (!node_info_.version.empty() || !node_info_.domain.empty()) {
    record["server"] = {{"version", node_info_.version},
                        {"protocol_version", node_info_.protocol_version},
                        {"domain", node_info_.domain},
                        {"ws_bind", node_info_.ws_bind},
                        {"ws_port", node_info_.ws_port},
                        {"health_bind", node_info_.health_bind},
                        {"health_port", node_info_.health_port},
                        {"relay_url", node_info_.relay_url},
                        {"io_threads", node_info_.io_threads},
                        {"file_pool_threads", node_info_.file_pool_threads},
                        {"file_pool_queue_max", node_info_.file_pool_queue_max},
                        {"data_dir", node_info_.data_dir},
                        {"blocks_dir", node_info_.blocks_dir}};
  }
  if (connected_ips_provider_) record["connected_ips"] = connected_ips_provider_();
  // The drop counts are read before this record is queued, so a refusal of this very record can
  // show in a later one at the earliest.
  if (writer_ != nullptr) {
    // Records lost so far, by stream: the full queue's refusals and the disk's losses.
    record["telemetry_dropped"] = writer_->dropped_by_stream();
    writer_->enqueue("health", std::move(record));
  }
  write_host_stats();
}

void HealthReporter::write_host_stats() {
  // An empty directory turns the file off; without this check the path would become
  // "/host_stats.json" in the root directory.
  if (json_dir_.empty()) return;
  // For example, 5 reads, 3 writes and 2 appends give 10. The three loads are separate, so
  // operations counted in between may be partly included.
  const std::uint64_t total_tx = metrics_->totals.reads.load() + metrics_->totals.writes.load() +
                                 metrics_->totals.appends.load();
  const std::int64_t total_blocks = total_blocks_provider_ ? total_blocks_provider_() : 0;
  const nlohmann::json stats = {
      {"all_time", {{"total_tx", total_tx}, {"total_blocks", total_blocks}}},
      {"today",
       {{"read_count", metrics_->today_reads.load()},
        {"write_count", metrics_->today_writes.load()}}}};
  const std::string path = json_dir_ + "/host_stats.json";
  replace_file(path, path + ".tmp", stats.dump());
}

}  // namespace qel::telemetry
