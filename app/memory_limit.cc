#include "app/memory_limit.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace qel::app {

namespace {

// v1 writes "no limit" as the largest page-aligned signed value.
constexpr std::uint64_t kNoLimitFrom = 1ull << 62;

struct Hierarchy {
  const char* version;  // "v1" or "v2"
  const char* file;     // the limit's file in each cgroup directory
  std::string path;     // the process's cgroup in it, from /proc/self/cgroup
  std::string mount_root;
  std::string mount_point;
};

bool has_item(const std::string& list, const std::string& item) {
  std::istringstream items(list);
  for (std::string each; std::getline(items, each, ',');) {
    if (each == item) return true;
  }
  return false;
}

// Whether the cgroup `path` lies in the directory `root` of the hierarchy.
bool holds(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// Mount points and roots write a space, tab, newline and backslash as \ooo.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      const auto [end, error] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (error == std::errc() && end == field.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The memory hierarchies of /proc/self/cgroup: v1's "memory" controller
// and v2's unified one ("0::<path>"), their mounts still unknown.
std::vector<Hierarchy> process_cgroups(const std::string& root) {
  std::vector<Hierarchy> found;
  std::ifstream in(root + "/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (controllers.empty() && line.compare(0, first, "0") == 0) {
      found.push_back({"v2", "memory.max", std::move(path), "", ""});
    } else if (has_item(controllers, "memory")) {
      found.push_back({"v1", "memory.limit_in_bytes", std::move(path), "", ""});
    }
  }
  return found;
}

// Fills in the mount of `hierarchy` from /proc/self/mountinfo: the first
// of its version whose root holds the process's cgroup. False when none.
bool find_mount(const std::string& root, Hierarchy& hierarchy) {
  const bool v2 = std::string(hierarchy.version) == "v2";
  std::ifstream in(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    std::string id, parent, device, mount_root, mount_point, fs_type, source, options;
    if (!(head >> id >> parent >> device >> mount_root >> mount_point)) continue;
    if (!(tail >> fs_type >> source >> options)) continue;
    if (v2 ? fs_type != "cgroup2" : fs_type != "cgroup" || !has_item(options, "memory")) continue;
    mount_root = unescape_mount_field(mount_root);
    if (!holds(mount_root, hierarchy.path)) continue;
    hierarchy.mount_root = mount_root;
    hierarchy.mount_point = unescape_mount_field(mount_point);
    return true;
  }
  return false;
}

// The file's limit; 0 for "max", none, or v1's "no limit".
std::uint64_t read_limit(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return 0;
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (error != std::errc() || end != text.data() + text.size() || bytes >= kNoLimitFrom) return 0;
  return bytes;
}

}  // namespace

MemoryLimit read_cgroup_memory_limit(const std::string& root) {
  MemoryLimit tightest;
  for (Hierarchy& hierarchy : process_cgroups(root)) {
    if (!find_mount(root, hierarchy)) continue;
    // The cgroup's path below the mount's root, one directory at a time.
    std::string below = hierarchy.mount_root == "/"
                            ? hierarchy.path
                            : hierarchy.path.substr(hierarchy.mount_root.size());
    while (true) {
      while (!below.empty() && below.back() == '/') below.pop_back();
      const std::string file = root + hierarchy.mount_point + below + "/" + hierarchy.file;
      const std::uint64_t bytes = read_limit(file);
      if (bytes != 0 && (tightest.bytes == 0 || bytes < tightest.bytes)) {
        tightest = {bytes, std::string("cgroup ") + hierarchy.version + " " + file};
      }
      if (below.empty()) break;
      below.erase(below.rfind('/'));
    }
  }
  return tightest;
}

}  // namespace qel::app
