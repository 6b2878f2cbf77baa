#include "storage/store_roots.h"

#include <errno.h>
#include <string.h>

#include <filesystem>
#include <memory>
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
// Returns the first one it could not flush, and why ("" when none).
std::string flush_directories_above(const fs::path& root, const FileOps& ops) {
  std::error_code ec;
  fs::path dir = fs::absolute(root, ec).lexically_normal();
  if (ec) return {};
  if (!dir.has_filename()) dir = dir.parent_path();
  std::string unflushed;
  for (dir = dir.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    errno = 0;
    if (fsync_parent_directory(dir, ops) || !unflushed.empty()) continue;
    const int error = errno == 0 ? EIO : errno;
    unflushed = quoted_path(dir.parent_path().string()) + ": " + ::strerror(error);
  }
  return unflushed;
}

// The durable paths of the run behind `ops`, told the roots when they were
// not (or a set of this call's own when there are none): the directories
// above the roots are then taken for the operator's rather than made
// durable by the node.
FileOps with_roots_known(const FileOps& ops, const StoreSettings& settings) {
  FileOps run = ops;
  if (run.durable_paths == nullptr) run.durable_paths = std::make_shared<DurablePaths>();
  if (!run.durable_paths->has_roots()) {
    run.durable_paths->restart({settings.data_dir, settings.blocks_dir});
  }
  return run;
}

}  // namespace

StoreRootsOutcome make_store_roots(const StoreSettings& settings, const FileOps& given_ops) {
  const FileOps ops = with_roots_known(given_ops, settings);
  const std::pair<const char*, const std::string*> roots[] = {
      {"storage.data_dir", &settings.data_dir}, {"storage.blocks_dir", &settings.blocks_dir}};
  for (const auto& [key, dir] : roots) {
    errno = 0;
    if (!make_directories(*dir, ops)) {
      const int error = errno == 0 ? EIO : errno;
      return {false, std::string(key) + " " + quoted_path(*dir) +
                         " cannot be made durable: " + ::strerror(error), {}};
    }
  }
  StoreRootsOutcome outcome{true, {}, {}};
  for (const auto& [key, dir] : roots) {
    if (dir->empty()) continue;
    const std::string unflushed = flush_directories_above(*dir, ops);
    if (outcome.unflushed_above.empty() && !unflushed.empty()) {
      outcome.unflushed_above = unflushed + " (above " + key + ")";
    }
  }
  return outcome;
}

}  // namespace qel::storage
