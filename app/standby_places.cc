/*
 * Refuses a standby's configuration when its telemetry directory falls within a store root,
 * testing each root by spelling and then by file identity. Either match is enough: spelling works
 * for directories not yet created, identity sees through links and mounts.
 */
#include "app/standby_places.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "storage/durable_file.h"

namespace qel::app {

namespace {

namespace fs = std::filesystem;

fs::path normal_of(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  fs::path normal = (ec ? fs::path(path) : absolute).lexically_normal();
  // Drops a trailing slash, so "/v/data/" becomes "/v/data"; "/" itself is kept.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool is_inside(const fs::path& path, const fs::path& dir) {
  const fs::path relative = path.lexically_relative(dir);
  // From "/v/data", "/v/data/t" gives "t" and "/v/database" gives "../database", so only the first
  // is inside. Equal paths give ".", which counts as inside.
  return !relative.empty() && *relative.begin() != "..";
}

// Whether `path` is `dir` or lies below it as the file system has it: the
// directories `path` really passes through (links resolved; a mount shows
// its source's device and inode) compared with `dir` by identity.
bool is_inside_on_disk(const std::string& path, const std::string& dir) {
  struct stat root {};
  if (::stat(dir.c_str(), &root) != 0) return false;
  std::error_code ec;
  // Resolves the part that exists and keeps the rest as spelt, so the telemetry directory need not
  // exist yet.
  fs::path place = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  for (;; place = place.parent_path()) {
    struct stat st {};
    // A failed stat, as on a missing last directory, just moves the walk up to the parent.
    if (::stat(place.c_str(), &st) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
      return true;
    }
    if (!place.has_relative_path()) return false;
  }
}

}  // namespace

std::string standby_telemetry_refusal(const Config& config) {
  const std::string& telemetry = config.telemetry.json_dir;
  const std::pair<const char*, const std::string*> roots[] = {
      {"storage.data_dir", &config.storage.data_dir},
      {"storage.blocks_dir", &config.storage.blocks_dir}};
  for (const auto& [key, root] : roots) {
    if (!is_inside(normal_of(telemetry), normal_of(*root)) && !is_inside_on_disk(telemetry, *root)) {
      continue;
    }
    return "telemetry.json_dir " + storage::quoted_path(telemetry) + " lies inside " + key + " " +
           storage::quoted_path(*root) +
           ": a standby writes nothing there until promoted; give it a telemetry directory of "
           "its own";
  }
  return {};
}

}  // namespace qel::app
