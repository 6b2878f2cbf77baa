#include "storage/inflight_marker.h"

#include <fcntl.h>

#include "storage/block_layout.h"

namespace qel::storage {

std::filesystem::path inflight_marker_path(const std::string& data_dir,
                                           const std::string& commit_id) {
  if (!is_valid_commit_id(commit_id)) return {};
  return inflight_dir(data_dir) / commit_id;
}

InflightMarker::InflightMarker(const std::string& data_dir, const std::string& commit_id,
                               const FileOps& ops)
    : ops_(ops), path_(inflight_marker_path(data_dir, commit_id)) {}

InflightMarker::~InflightMarker() {
  // An unflushed removal is harmless: recovery finds the record final and
  // removes the marker again.
  if (created_ && (!staged_ || settled_)) ops_.unlink(path_.c_str());
}

bool InflightMarker::create() {
  if (path_.empty()) return false;
  int fd = ops_.open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  created_ = true;
  return ops_.close(fd) == 0;
}

}  // namespace qel::storage
