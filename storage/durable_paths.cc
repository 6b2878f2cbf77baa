#include "storage/durable_paths.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

// One spelling per place: absolute, normal, no trailing slash ("a/b/" and
// "a/b" are one directory; a relative root and an absolute path inside it
// meet).
std::string key_of(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  if (key.size() > 1 && key.ends_with('/')) key.pop_back();
  return key;
}

// Whether `dir` is `path` or one of its ancestors (both keys).
bool is_at_or_above(const std::string& dir, const std::string& path) {
  if (dir.size() > path.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return dir.size() == path.size() || dir.ends_with('/') || path[dir.size()] == '/';
}

}  // namespace

bool DurablePaths::known(const fs::path& path) const {
  const std::string key = key_of(path);
  std::lock_guard<std::mutex> lock(mutex_);
  if (paths_.count(key) != 0) return true;
  bool above_a_root = false;
  for (const std::string& root : roots_) {
    // The store's own, whatever other root it lies above.
    if (is_at_or_above(root, key)) return false;
    above_a_root = above_a_root || is_at_or_above(key, root);
  }
  return above_a_root;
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
    if (!root.empty()) roots_.push_back(key_of(root));
  }
}

bool DurablePaths::has_roots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !roots_.empty();
}

void DurablePaths::forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_.clear();
}

}  // namespace qel::storage
