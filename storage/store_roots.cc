#include "storage/store_roots.h"

#include <errno.h>
#include <string.h>

#include <filesystem>
#include <utility>

#include "storage/durable_file.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

// A directory above a root may be one an earlier start made whose mkdir
// reported a failure once it was done: its entry may be in the page cache
// only, and this run takes it for the operator's. Each one's entry is
// flushed once a start, as far as the file system lets the node; what it
// refuses there is the operator's to keep durable.
void flush_directories_above(const fs::path& root, const FileOps& ops) {
  std::error_code ec;
  fs::path dir = fs::absolute(root, ec).lexically_normal();
  if (ec) return;
  if (!dir.has_filename()) dir = dir.parent_path();
  for (dir = dir.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    fsync_parent_directory(dir, ops);
  }
}

}  // namespace

StoreRootsOutcome make_store_roots(const StoreSettings& settings, const FileOps& ops) {
  const std::pair<const char*, const std::string*> roots[] = {
      {"storage.data_dir", &settings.data_dir}, {"storage.blocks_dir", &settings.blocks_dir}};
  for (const auto& [key, dir] : roots) {
    errno = 0;
    if (!make_directories(*dir, ops)) {
      const int error = errno == 0 ? EIO : errno;
      return {false, std::string(key) + " " + quoted_path(*dir) +
                         " cannot be made durable: " + ::strerror(error)};
    }
  }
  for (const auto& [key, dir] : roots) {
    if (!dir->empty()) flush_directories_above(*dir, ops);
  }
  return {true, {}};
}

}  // namespace qel::storage
