#include "storage/durable_paths.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

std::string key_of(const fs::path& path) { return path.lexically_normal().string(); }

// Whether `dir` is a proper ancestor of `root` (both normal).
bool is_above(const std::string& dir, const std::string& root) {
  if (dir.size() >= root.size() || root.compare(0, dir.size(), dir) != 0) return false;
  return dir.ends_with('/') || root[dir.size()] == '/';
}

}  // namespace

bool DurablePaths::known(const fs::path& path) const {
  const std::string key = key_of(path);
  std::lock_guard<std::mutex> lock(mutex_);
  if (paths_.count(key) != 0) return true;
  for (const std::string& root : roots_) {
    if (is_above(key, root)) return true;
  }
  return false;
}

void DurablePaths::note(const fs::path& path) {
  std::string key = key_of(path);
  std::lock_guard<std::mutex> lock(mutex_);
  if (paths_.size() >= kMaxPaths) paths_.clear();
  paths_.insert(std::move(key));
}

void DurablePaths::restart(std::vector<fs::path> roots) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_.clear();
  roots_.clear();
  for (const fs::path& root : roots) {
    std::string key = key_of(root);
    // "a/b/" and "a/b" are one root.
    if (key.size() > 1 && key.ends_with('/')) key.pop_back();
    if (!key.empty()) roots_.push_back(std::move(key));
  }
}

void DurablePaths::forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_.clear();
}

}  // namespace qel::storage
