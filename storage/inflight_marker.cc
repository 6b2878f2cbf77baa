/*
 * Keeps one marker file per commit, whose presence and size carry the state: none is absent, empty
 * is in flight, any content is voided. The writer creates it, may add the note, and the destructor
 * decides from the three flags whether it goes; read_inflight_marker turns the file back into a
 * state.
 */
#include "storage/inflight_marker.h"

#include <fcntl.h>

#include <string_view>
#include <system_error>

#include "storage/block_layout.h"

namespace qel::storage {

std::filesystem::path inflight_marker_path(const std::string& data_dir,
                                           const std::string& commit_id) {
  // The id becomes a file name, so an invalid one yields an empty path, which create refuses and
  // the reader reports as absent.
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

MarkerState read_inflight_marker(const std::string& data_dir, const std::string& commit_id) {
  const std::filesystem::path path = inflight_marker_path(data_dir, commit_id);
  if (path.empty()) return MarkerState::absent;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // Tested before ec, since a missing file may set ec as well and must not count as unreadable.
  if (status.type() == std::filesystem::file_type::not_found) return MarkerState::absent;
  if (ec || status.type() != std::filesystem::file_type::regular) return MarkerState::unreadable;
  // Any byte is the note: a note torn short still says it.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return MarkerState::unreadable;
  return size == 0 ? MarkerState::in_flight : MarkerState::voided;
}

bool InflightMarker::note_voided() {
  static constexpr std::string_view kNote = "voided\n";
  if (!created_) return false;
  int fd = ops_.open(path_.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  // A short write counts as failure and skips the fsync.
  bool ok = ops_.write(fd, kNote.data(), kNote.size()) == static_cast<ssize_t>(kNote.size()) &&
            ops_.fsync(fd) == 0;
  // close comes first in the expression so that it runs even when ok is false.
  return ops_.close(fd) == 0 && ok;
}

bool InflightMarker::create() {
  if (path_.empty()) return false;
  int fd = ops_.open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  // Set before the close, so the destructor removes the file even if closing it fails.
  created_ = true;
  return ops_.close(fd) == 0;
}

}  // namespace qel::storage
