/*
 * Turns raw host counters into one JSON record per timer tick. The timer calls on_tick(), which
 * hands the record built by take_sample() to the writer. CPU, network and disk figures are
 * differences against the previous sample, whose counters are kept in members, so each sample both
 * reads and replaces that state and two must not overlap. Hardware names are probed during the
 * first sample and then repeated from memory in later records.
 */
#include "telemetry/system_stats_collector.h"

#include <sys/sysmacros.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "telemetry/command_output.h"
#include "telemetry/json_writer.h"

namespace qel::telemetry {
namespace {

double round1(double x) { return std::round(x * 10) / 10; }
double round2(double x) { return std::round(x * 100) / 100; }

std::uint32_t checked_interval(std::int32_t interval_sec) {
  if (interval_sec < 0) {
    throw std::invalid_argument("system_stats: config: negative system_stats_interval_sec");
  }
  // Zero would re-arm without delay and divide the disk rate by zero.
  return interval_sec == 0 ? 1 : static_cast<std::uint32_t>(interval_sec);
}

// Busy share of the time between two samples: if total grew by 400 and idle by 300, the result is
// (400 - 300) * 100 / 400 = 25. Equal totals give 0, which also avoids dividing by zero.
double pct(const CpuTimes& prev, const CpuTimes& cur) {
  const std::uint64_t dt = cur.total - prev.total;
  const std::uint64_t di = cur.idle - prev.idle;
  if (dt == 0) return 0;
  return static_cast<double>(dt - di) * 100.0 / static_cast<double>(dt);
}

std::uint64_t delta(std::uint64_t cur, std::uint64_t prev) {
  // A counter that went down (reset, interface gone) counts from zero.
  return cur < prev ? cur : cur - prev;
}

// Diskstats sectors are units of 512 bytes, and the result is in MiB per second: 409600 sectors in
// 10 s are 209715200 bytes, so 20.0. A counter that went down yields 0. The samples are taken to
// be one configured interval apart.
double disk_rate_mbps(std::uint64_t cur, std::uint64_t prev, std::uint32_t interval_sec) {
  const double bytes = cur < prev ? 0.0 : static_cast<double>(cur - prev) * 512.0;
  return round2(bytes / interval_sec / 1048576.0);
}

// "/dev/sda1" becomes "sda1"; a source without the prefix, such as "tmpfs", is returned as it is.
std::string device_name(const std::string& source) {
  if (source.size() > 5 && source.compare(0, 5, "/dev/") == 0) return source.substr(5);
  return source;
}

}  // namespace

// Only run_command needs setting, as the other members have working defaults. A HostSources made
// without it skips the tool probes.
HostSources real_host_sources() {
  HostSources s;
  s.run_command = [](const std::vector<std::string>& argv) { return command_output(argv); };
  return s;
}

// timer_ is declared after interval_sec_ and clock_, so it receives the checked interval and the
// stored clock; the `clock` parameter has been moved from by then. The callback holds `this`.
SystemStatsCollector::SystemStatsCollector(boost::asio::io_context& io, JsonWriter* writer,
                                           std::string path, std::int32_t interval_sec,
                                           HostSources sources, TickClock clock)
    : writer_(writer),
      path_(std::move(path)),
      interval_sec_(checked_interval(interval_sec)),
      sources_(std::move(sources)),
      clock_(std::move(clock)),
      timer_(io, "system_stats: sample", interval_sec_, clock_, [this] { on_tick(); }) {}

// CPU and network counters kept from before a stop() would span the whole pause, so the next
// sample reports no deltas for them.
void SystemStatsCollector::start() {
  first_sample_ = true;
  timer_.start();
}

void SystemStatsCollector::stop() { timer_.stop(); }

// Without a writer the sample is still taken, so the stored counters move on, and the record is
// dropped.
void SystemStatsCollector::on_tick() {
  nlohmann::json record = take_sample();
  if (writer_ != nullptr) writer_->enqueue("system_stats", std::move(record));
}

DiskSectors SystemStatsCollector::read_disk_sectors() const {
  struct stat st {};
  if (!sources_.stat_call || sources_.stat_call(path_.c_str(), &st) != 0) return {};
  std::ifstream diskstats(sources_.root + "/proc/diskstats");
  if (!diskstats) return {};
  DiskSectors found = find_diskstats_line(diskstats, "", major(st.st_dev), minor(st.st_dev));
  if (found.found) return found;

  // Device numbers of a mapped or virtual filesystem match no disk line: go
  // by the mount source's name, then by its parent disk's.
  std::string name = device_name(find_mount(sources_.root, path_).source);
  if (name.empty()) return {};
  found = read_diskstats_by_name(sources_.root, name);
  // At most 8 steps up. The bound ends a chain of names that loops through several devices, which
  // the parent == name test alone would not catch.
  for (int attempt = 0; attempt < 8 && !found.found; ++attempt) {
    const std::string parent = parent_device_name(name);
    if (parent.empty() || parent == name) return {};
    name = parent;
    found = read_diskstats_by_name(sources_.root, name);
  }
  return found;
}

// An exception from the first tool leaves all three names empty for good, as the later probes are
// never reached.
void SystemStatsCollector::probe_models() {
  models_probed_ = true;  // first: a probe that fails is not retried
  if (sources_.run_command) {
    gpu_model_ = parse_gpu_model(sources_.run_command({"lspci"}));
    ram_type_ = parse_ram_type(sources_.run_command({"dmidecode", "-t", "memory"}));
  }
  disk_model_ = read_block_device_model(sources_.root, find_mount(sources_.root, path_).source);
}

nlohmann::json SystemStatsCollector::take_sample() {
  const std::string& root = sources_.root;

  const std::vector<CpuTimes> cpu = read_cpu_times(root);
  double cpu_total = 0;
  nlohmann::json cores = nlohmann::json::array();
  // Entry 0 is the whole machine, the rest are cores. When the number of entries changed, equal
  // indexes may mean different cores, so this sample reports 0 and no cores; the new baseline lets
  // the next one recover.
  if (!first_sample_ && prev_cpu_.size() == cpu.size() && !cpu.empty()) {
    cpu_total = pct(prev_cpu_[0], cpu[0]);
    for (std::size_t i = 1; i < cpu.size(); ++i) cores.push_back(round1(pct(prev_cpu_[i], cpu[i])));
  }
  prev_cpu_ = cpu;

  const MemInfo mem = read_meminfo(root);

  const NetTotals net = read_net_totals(root);
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  // Without this branch the first record would show the interfaces' whole totals as one interval's
  // traffic. The flag is cleared only here because the CPU step above needs it too.
  if (first_sample_) {
    first_sample_ = false;
  } else {
    rx = delta(net.rx_bytes, prev_rx_bytes_);
    tx = delta(net.tx_bytes, prev_tx_bytes_);
  }
  prev_rx_bytes_ = net.rx_bytes;
  prev_tx_bytes_ = net.tx_bytes;

  double free_gb = 0;
  double total_gb = 0;
  struct statvfs vfs {};
  // The factors are converted before multiplying, so the product cannot overflow an integer.
  // 26214400 blocks of 4096 bytes give 100 GiB. On failure both sizes stay 0.
  if (sources_.statvfs_call && sources_.statvfs_call(path_.c_str(), &vfs) == 0) {
    free_gb = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / 1073741824.0;
    total_gb = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize) / 1073741824.0;
  }
  const double temp = read_temperature_c(root);
  const std::string cpu_model = read_cpu_model(root);
  const std::string mount = find_mount(root, path_).mount_point;

  nlohmann::json record;
  record["ts"] = clock_.unix_now();
  record["cpu_total_pct"] = round1(cpu_total);
  record["cpu_cores_pct"] = std::move(cores);
  record["ram_used_mb"] = static_cast<std::int64_t>(mem.used_mb);
  record["ram_total_mb"] = static_cast<std::int64_t>(mem.total_mb);
  // KiB moved during the interval, not per second. The division drops the remainder: 1535 bytes
  // count as 1.
  record["net_rx_kb"] = rx / 1024;
  record["net_tx_kb"] = tx / 1024;
  record["disk_free_gb"] = round1(free_gb);
  // An unknown total is written as null, not 0. The temperature below follows the same rule, so a
  // reading of 0 or less is null too.
  record["disk_total_gb"] = total_gb > 0 ? nlohmann::json(round1(total_gb)) : nlohmann::json();
  record["temp_c"] = temp > 0 ? nlohmann::json(round1(temp)) : nlohmann::json();
  record["schema_version"] = 1;
  if (!cpu_model.empty()) record["cpu_model"] = cpu_model;
  if (!mount.empty()) record["disk_mount"] = mount;

  if (!models_probed_) probe_models();
  if (!ram_type_.empty()) record["ram_type"] = ram_type_;
  if (!gpu_model_.empty()) record["gpu_model"] = gpu_model_;
  if (!disk_model_.empty()) record["disk_model"] = disk_model_;

  const DiskSectors disk = read_disk_sectors();
  // A rate needs two readings, so the first sample that finds the disk leaves both keys out and
  // only stores the baseline.
  if (disk.found) {
    if (have_disk_sample_) {
      record["disk_read_mbps"] = disk_rate_mbps(disk.read, prev_read_sectors_, interval_sec_);
      record["disk_write_mbps"] = disk_rate_mbps(disk.written, prev_write_sectors_, interval_sec_);
    }
    have_disk_sample_ = true;
    prev_read_sectors_ = disk.read;
    prev_write_sectors_ = disk.written;
  }
  return record;
}

}  // namespace qel::telemetry
