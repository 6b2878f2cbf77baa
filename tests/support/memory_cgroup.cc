/*
 * Makes one cgroup directory with a memory limit and later reads its counters back from the
 * kernel's text files. The constructor picks a parent in either hierarchy version, and that
 * choice, kept in v2_, decides which file names the limit, the kill count and the peak are looked
 * up under. What stops it is kept as text in skip_reason_ rather than thrown, so a caller looks
 * there before using the directory. The destructor removes the directory, which the kernel allows
 * only once no process is left in it.
 */
#include "tests/support/memory_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qel::test {

namespace {

constexpr const char* kV1Root = "/sys/fs/cgroup/memory";
constexpr const char* kV2Root = "/sys/fs/cgroup";

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Flushed before the stream is tested: the kernel refuses a value at the write itself, which the
  // buffer would otherwise put off until closing, after the result was returned.
  out.flush();
  return static_cast<bool>(out);
}

bool has_word(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  for (std::string each; words >> each;) {
    if (each == word) return true;
  }
  return false;
}

// The value after `key` in a "key value" per line file; 0 when absent.
std::uint64_t keyed_value(const std::string& path, const std::string& key) {
  std::istringstream lines(read_text(path));
  for (std::string name; lines >> name;) {
    std::uint64_t value = 0;
    if (!(lines >> value)) return 0;
    // Names are compared whole, so "oom_kill_disable" in v1's file is not taken for "oom_kill".
    if (name == key) return value;
  }
  return 0;
}

// This process's cgroup path in the hierarchy of v1's memory controller
// ("memory") or v2's ("").
std::string own_cgroup(bool v2) {
  std::istringstream lines(read_text("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // For "4:cpu,memory:/a" the colons are at 1 and 12, so this is "cpu,memory" and the path is
    // "/a". The v2 line has no controllers, as in "0::/a".
    std::string controllers = line.substr(first + 1, second - first - 1);
    for (char& c : controllers) c = c == ',' ? ' ' : c;
    if (v2 ? controllers.empty() : has_word(controllers, "memory")) return line.substr(second + 1);
  }
  return {};
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where the cgroup is made: below the own cgroup where it can be (a v2
// parent must already hand the memory controller down to its children),
// else at the hierarchy's root. "" when no memory hierarchy is there.
std::string parent_directory(bool& v2) {
  v2 = false;
  // The directory alone proves nothing, since a v2 cgroup may itself be named "memory"; the limit
  // file exists only under v1.
  if (is_directory(kV1Root) && std::filesystem::exists(std::string(kV1Root) + "/memory.limit_in_bytes")) {
    const std::string own = std::string(kV1Root) + own_cgroup(false);
    return is_directory(own) ? own : kV1Root;
  }
  if (!has_word(read_text(std::string(kV2Root) + "/cgroup.controllers"), "memory")) return {};
  v2 = true;
  const std::string own = std::string(kV2Root) + own_cgroup(true);
  if (own != kV2Root && is_directory(own) &&
      has_word(read_text(own + "/cgroup.subtree_control"), "memory")) {
    return own;
  }
  if (has_word(read_text(std::string(kV2Root) + "/cgroup.subtree_control"), "memory")) {
    return kV2Root;
  }
  return {};
}

}  // namespace

MemoryCgroup::MemoryCgroup(std::uint64_t limit_bytes) {
  if (::geteuid() != 0) {
    skip_reason_ = "not root: a memory cgroup cannot be made";
    return;
  }
  const std::string parent = parent_directory(v2_);
  if (parent.empty()) {
    skip_reason_ = "no memory cgroup hierarchy under /sys/fs/cgroup";
    return;
  }
  static std::atomic<int> made{0};
  // The pid keeps test processes apart, the counter several objects in one process.
  const std::string directory = parent + "/qel-test-" + std::to_string(::getpid()) + "-" +
                                std::to_string(made.fetch_add(1));
  if (::mkdir(directory.c_str(), 0755) != 0) {
    skip_reason_ = "cannot make " + directory + ": " + std::strerror(errno);
    return;
  }
  // Set only after mkdir succeeded, so the destructor never removes a directory made by someone
  // else. It stays set when the limit cannot be written, so that cgroup is still removed.
  directory_ = directory;
  if (!write_text(limit_file(), std::to_string(limit_bytes))) {
    skip_reason_ = "cannot set " + limit_file();
  }
}

MemoryCgroup::~MemoryCgroup() {
  if (directory_.empty()) return;
  // A process killed a moment ago may still be leaving.
  for (int i = 0; i < 100 && ::rmdir(directory_.c_str()) != 0 && errno == EBUSY; ++i) {
    // Only EBUSY is tried again; 100 tries 50 ms apart block for about five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string MemoryCgroup::limit_file() const {
  return directory_ + (v2_ ? "/memory.max" : "/memory.limit_in_bytes");
}

std::uint64_t MemoryCgroup::oom_kills() const {
  return keyed_value(directory_ + (v2_ ? "/memory.events" : "/memory.oom_control"), "oom_kill");
}

std::uint64_t MemoryCgroup::peak_bytes() const {
  std::istringstream text(
      read_text(directory_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes")));
  std::uint64_t bytes = 0;
  text >> bytes;
  return bytes;
}

}  // namespace qel::test
