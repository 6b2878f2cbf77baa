/*
 * Turns Linux /proc and /sys text, and captured dmidecode and lspci output, into small structs and
 * strings. The functions share no state: a reader given `root` opens its file, parses it and
 * returns totals or text, with unreadable input ending in zeros or empty strings instead of an
 * exception. Disk lookups chain: the source that find_mount returns has the form
 * read_block_device_model takes, which climbs from a partition to its disk through
 * parent_device_name.
 */
#include "telemetry/host_readers.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qel::telemetry {
namespace fs = std::filesystem;

namespace {

// compare() clamps the count to the length of `s`, so a string shorter than the prefix simply does
// not match.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string trim(const std::string& s, const char* chars = " \t\r\n") {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// Reads one unsigned integer; a missing or bad value counts 0 and so do all
// after it.
std::uint64_t next_u64(std::istream& in) {
  std::uint64_t v = 0;
  // An overflowing number leaves the maximum in `v` and sets the fail bit, so the stream's state
  // is tested instead of the value.
  if (!(in >> v)) return 0;
  return v;
}

std::string first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

double read_zone_celsius(const std::string& temp_path) {
  std::ifstream in(temp_path);
  std::int32_t milli = 0;
  // The kernel gives millidegrees: 45500 becomes 45.5. A failed read may leave a limit value in
  // `milli`, hence the reset.
  if (!(in >> milli)) milli = 0;
  return milli / 1000.0;
}

}  // namespace

std::vector<CpuTimes> read_cpu_times(const std::string& root) {
  std::vector<CpuTimes> out;
  std::ifstream in(root + "/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // The cpu lines stand together at the top of the file, so the first other line ends the list.
    if (line.empty() || !starts_with(line, "cpu")) break;
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    // The columns are user, nice, system, idle, iowait, irq, softirq and steal. The guest columns
    // after them are left out because the kernel already counts them in user and nice. "cpu 100 0
    // 50 800 50 0 0 0" gives total 1000 and idle 850.
    std::uint64_t v[8] = {};
    for (auto& x : v) x = next_u64(fields);
    const std::uint64_t idle = v[3] + v[4];
    out.push_back({v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7], idle});
  }
  return out;
}

MemInfo read_meminfo(const std::string& root) {
  unsigned long total_kb = 0;
  // Stays 0 when the file has no MemAvailable line, and then the whole total counts as used.
  unsigned long available_kb = 0;
  std::ifstream in(root + "/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (starts_with(line, "MemTotal:")) std::sscanf(line.c_str(), "MemTotal: %lu kB", &total_kb);
    if (starts_with(line, "MemAvailable:")) {
      std::sscanf(line.c_str(), "MemAvailable: %lu kB", &available_kb);
    }
  }
  // Unsigned wrap (available > total) mirrors the kernel's own numbers; it
  // cannot happen on a sane host.
  return {static_cast<double>(total_kb - available_kb) / 1024.0, total_kb / 1024.0};
}

NetTotals read_net_totals(const std::string& root) {
  NetTotals out;
  std::ifstream in(root + "/proc/net/dev");
  std::string line;
  // The first two lines are column headings.
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trim(line.substr(0, colon), " ") == "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    // Eight receive columns come before the transmit ones, so v[0] is bytes received and v[8]
    // bytes sent.
    std::uint64_t v[9] = {};
    for (auto& x : v) x = next_u64(fields);
    out.rx_bytes += v[0];
    out.tx_bytes += v[8];
  }
  return out;
}

double read_temperature_c(const std::string& root) {
  const std::string dir = root + "/sys/class/thermal";
  double best = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!starts_with(name, "thermal_zone")) continue;
      const double c = read_zone_celsius(dir + "/" + name + "/temp");
      // Readings of 150 and above are dropped as implausible: zones of 45000, 52000 and 200000
      // give 52.0. As `best` starts at 0, a zone at or below zero never wins here.
      if (c > best && c < 150.0) best = c;
    }
  }
  if (best > 0) return best;
  // Every zone out of range or none listed: trust zone 0 as it reads.
  return read_zone_celsius(dir + "/thermal_zone0/temp");
}

std::string read_cpu_model(const std::string& root) {
  std::ifstream in(root + "/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (!starts_with(line, "model name")) continue;
    // The usual line is "model name", a tab, then ": " and the model. Cutting at the tab leaves
    // the colon in `rest`, and the erase below strips it; a value of nothing but spaces and colons
    // becomes "".
    auto sep = line.find('\t');
    if (sep == std::string::npos) sep = line.find(':');
    if (sep == std::string::npos) continue;
    std::string rest = line.substr(sep + 1);
    rest.erase(0, rest.find_first_not_of(" :"));
    return rest;
  }
  return {};
}

MountEntry find_mount(const std::string& root, const std::string& path) {
  const auto last = path.find_last_not_of('/');
  // Never empty, so p[0] below is valid: "/data/" becomes "/data", while "///" and "" both become
  // "/".
  const std::string p = last == std::string::npos ? std::string("/") : path.substr(0, last + 1);
  MountEntry best;
  std::ifstream in(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long mount_id = 0;
    long parent_id = 0;
    std::string dev, mount_root, mount_point;
    if (!(fields >> mount_id >> parent_id >> dev >> mount_root >> mount_point)) continue;
    if (mount_point.empty()) continue;
    // The prefix has to end at a path component: "/data" holds "/data/x" but not "/database". The
    // root is handled apart because its own slash is already the separator.
    const bool holds =
        mount_point == "/"
            ? p[0] == '/'
            : starts_with(p, mount_point) &&
                  (p.size() == mount_point.size() || p[mount_point.size()] == '/');
    if (!holds || mount_point.size() <= best.mount_point.size()) continue;
    best.mount_point = mount_point;
    // Optional fields end at " - ", then the filesystem type and the source.
    best.source.clear();
    // Without the separator the source stays empty, not that of a shorter mount matched earlier.
    const auto dash = line.find(" - ");
    if (dash != std::string::npos) {
      std::istringstream tail(line.substr(dash + 3));
      std::string fstype;
      tail >> fstype >> best.source;
    }
  }
  return best;
}

DiskSectors find_diskstats_line(std::istream& diskstats, const std::string& name,
                                std::uint64_t major, std::uint64_t minor) {
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass ends with the eof and fail bits set, and seekg() does nothing on a failed
    // stream, so clear() has to come first. The stream must be seekable.
    diskstats.clear();
    diskstats.seekg(0);
    for (std::string line; std::getline(diskstats, line);) {
      std::istringstream fields(line);
      std::uint64_t maj = 0, min = 0;
      std::string dev;
      // After the name come reads, reads merged, sectors read, read time, then the same four for
      // writes; hence v[2] and v[6]. A line with fewer than eight counters is skipped.
      std::uint64_t v[8] = {};
      if (!(fields >> maj >> min >> dev)) continue;
      bool parsed = true;
      for (auto& x : v) parsed = parsed && static_cast<bool>(fields >> x);
      if (!parsed) continue;
      const bool match = pass == 0 ? (maj == major && min == minor) : dev == name;
      if (match) return {true, v[2], v[6]};
    }
  }
  return {};
}

DiskSectors read_diskstats_by_name(const std::string& root, const std::string& name) {
  if (name.empty()) return {};
  std::ifstream in(root + "/proc/diskstats");
  if (!in) return {};
  // Device 0:0 never exists, so only the name pass can match.
  return find_diskstats_line(in, name, 0, 0);
}

std::string parent_device_name(const std::string& name) {
  // This form is tried before plain digit stripping, which would turn "nvme0n1p2" into "nvme0n1p".
  // Digits alone must follow the last 'p', and something must precede it.
  const auto p = name.rfind('p');
  if (p != std::string::npos && p != 0 && p + 1 < name.size() &&
      name.find_first_not_of("0123456789", p + 1) == std::string::npos) {
    return name.substr(0, p);
  }
  const auto last = name.find_last_not_of("0123456789");
  if (last == std::string::npos) return {};
  std::string parent = name.substr(0, last + 1);
  // A name without trailing digits has no parent; the empty result ends the climb in
  // read_block_device_model.
  return parent == name ? std::string() : parent;
}

std::string read_block_device_model(const std::string& root, const std::string& source) {
  if (!starts_with(source, "/dev/") || source.size() <= 5) return {};
  std::string name = source.substr(5);
  // For "/dev/sda3" this tries sda3, whose missing model file reads as "", and then sda. Each step
  // shortens the name, and eight attempts bound the loop.
  for (int attempt = 0; attempt < 8 && !name.empty(); ++attempt) {
    const std::string model =
        trim(first_line_of(root + "/sys/class/block/" + name + "/device/model"));
    if (!model.empty()) return model;
    name = parent_device_name(name);
  }
  return {};
}

std::string parse_ram_type(const std::string& dmidecode_output) {
  std::string type, speed;
  bool have_type = false, have_speed = false;
  std::istringstream in(dmidecode_output);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // The flags, not emptiness, mark a value as taken, so a later module's line never replaces the
    // first. "Type: DDR4" and "Speed: 3200 MT/s" give "DDR4 3200 MT/s".
    if (!have_type && starts_with(line, "Type: ")) {
      type = line.substr(6);
      have_type = true;
    } else if (!have_speed && starts_with(line, "Speed: ")) {
      speed = line.substr(7);
      have_speed = true;
    }
  }
  if (have_type && have_speed) return type + " " + speed;
  return have_type ? type : speed;
}

std::string parse_gpu_model(const std::string& lspci_output) {
  std::istringstream in(lspci_output);
  for (std::string line; std::getline(in, line);) {
    // The lower-case copy serves only the keyword test; the result keeps its original case.
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("vga") == std::string::npos && lower.find("3d") == std::string::npos &&
        lower.find("display") == std::string::npos) {
      continue;
    }
    line = trim(line, " \t\r\n");
    // Cuts the bus address and class: "01:00.0 VGA compatible controller: Foo Bar" gives "Foo
    // Bar". If no marker matches exactly, the whole trimmed line is returned.
    for (const char* marker :
         {"VGA compatible controller:", "3D controller:", "Display controller:"}) {
      const auto at = line.find(marker);
      if (at != std::string::npos) {
        line = line.substr(at + std::string(marker).size());
        break;
      }
    }
    return trim(line, " \t\r\n");
  }
  return {};
}

}  // namespace qel::telemetry
