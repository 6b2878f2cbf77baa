#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "telemetry/host_readers.h"
#include "telemetry/periodic_timer.h"
#include "telemetry/tick_clock.h"

namespace qel::telemetry {

class JsonWriter;

// Where host statistics come from; the defaults are the real host.
struct HostSources {
  std::string root;  // prefix of /proc and /sys paths; "" for the real ones
  // Runs a tool without a shell and returns its standard output.
  std::function<std::string(const std::vector<std::string>& argv)> run_command;
  std::function<int(const char*, struct statvfs*)> statvfs_call = ::statvfs;
  std::function<int(const char*, struct stat*)> stat_call = ::stat;
};
HostSources real_host_sources();

// Samples CPU, memory, network, the data directory's filesystem and disk,
// and temperature once per interval into the "system_stats" stream. Slow or
// rarely changing probes (GPU, disk model, memory type) run once.
//
// Samples run on an I/O thread of `io`, never overlapping; a sample that
// throws writes one stderr line and the chain goes on. start(), stop() and
// destruction must not race a sample. The writer must outlive the collector,
// the collector the I/O context's last run.
class SystemStatsCollector {
 public:
  // `path` is the data directory. An interval of 0 is taken as 1 second; a
  // negative one is refused with std::invalid_argument.
  SystemStatsCollector(boost::asio::io_context& io, JsonWriter* writer, std::string path,
                       std::int32_t interval_sec, HostSources sources = real_host_sources(),
                       TickClock clock = system_tick_clock());

  SystemStatsCollector(const SystemStatsCollector&) = delete;
  SystemStatsCollector& operator=(const SystemStatsCollector&) = delete;

  // The first sample comes one interval after start() and has no deltas.
  void start();
  void stop();

  // Takes one sample and returns its record (the timer enqueues it).
  nlohmann::json take_sample();

  std::uint32_t interval_sec() const { return interval_sec_; }

 private:
  void on_tick();
  DiskSectors read_disk_sectors() const;
  void probe_models();

  // Set at construction.
  JsonWriter* writer_;  // not owned
  const std::string path_;
  const std::uint32_t interval_sec_;
  const HostSources sources_;
  const TickClock clock_;
  PeriodicTimer timer_;

  // Touched only by the sampling chain.
  std::vector<CpuTimes> prev_cpu_;
  std::uint64_t prev_rx_bytes_ = 0;
  std::uint64_t prev_tx_bytes_ = 0;
  bool first_sample_ = true;
  std::uint64_t prev_read_sectors_ = 0;
  std::uint64_t prev_write_sectors_ = 0;
  bool have_disk_sample_ = false;
  bool models_probed_ = false;
  std::string gpu_model_;
  std::string disk_model_;
  std::string ram_type_;
};

}  // namespace qel::telemetry
