#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// Readers of the Linux host files behind the system statistics. Every path
// is taken under `root` ("" for the real /proc and /sys) so that tests can
// point them at a fixture tree. None fails: a missing or unparsable source
// gives the neutral value named with each.
namespace qel::telemetry {

struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;  // idle + iowait
};

struct MemInfo {
  double used_mb = 0;
  double total_mb = 0;
};

struct NetTotals {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

struct DiskSectors {
  bool found = false;
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

struct MountEntry {
  std::string mount_point;  // "" when none holds the path
  std::string source;       // the mount source, e.g. "/dev/sda3"
};

// "/proc/stat": the aggregate "cpu" line first, then each core. Empty list.
std::vector<CpuTimes> read_cpu_times(const std::string& root);
// "/proc/meminfo": MemTotal and MemTotal - MemAvailable in MB. Zeros.
MemInfo read_meminfo(const std::string& root);
// "/proc/net/dev": byte totals over every interface but "lo". Zeros.
NetTotals read_net_totals(const std::string& root);
// "/sys/class/thermal": the hottest zone below 150 °C, else thermal_zone0
// as it reads. 0 when nothing can be read.
double read_temperature_c(const std::string& root);
// "/proc/cpuinfo": the first "model name". "".
std::string read_cpu_model(const std::string& root);
// "/proc/self/mountinfo": the longest mount point holding `path` (trailing
// slashes ignored; "/" holds every absolute path) and its source.
MountEntry find_mount(const std::string& root, const std::string& path);
// The first line of `diskstats` for device (major, minor), else the first
// for `name`; sectors read and written.
DiskSectors find_diskstats_line(std::istream& diskstats, const std::string& name,
                                std::uint64_t major, std::uint64_t minor);
// "/proc/diskstats" by device name; not found for an empty name.
DiskSectors read_diskstats_by_name(const std::string& root, const std::string& name);
// A partition name's disk: "nvme0n1p2" → "nvme0n1", "sda3" → "sda"; "" when
// the name has no partition suffix.
std::string parent_device_name(const std::string& name);
// The model of the disk behind a mount source ("/dev/sda3"), from
// "/sys/class/block/<dev>/device/model" or its parent disk's. "".
std::string read_block_device_model(const std::string& root, const std::string& source);
// From "dmidecode -t memory" output: "<Type> <Speed>" of the first
// unindented "Type: " and "Speed: " lines, either alone, or "".
std::string parse_ram_type(const std::string& dmidecode_output);
// From "lspci" output: the first VGA, 3D or display controller's model. "".
std::string parse_gpu_model(const std::string& lspci_output);

}  // namespace qel::telemetry
