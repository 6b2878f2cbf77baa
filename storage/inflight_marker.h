#pragma once

// The mark of one commit in flight: an empty file sync/inflight/<commit id>,
// durable before the commit's staged record can be, and removed once the
// record is final (applied with its outbox record, or aborted durably) or
// absent; a marker whose record cannot be read stays. Start-up recovery
// reads only the records these files name, so its cost follows the commits
// a crash interrupted, not the journal's length, once the journal pass stamp
// (block_layout.h) says a full pass has settled every record before them.

#include <filesystem>
#include <string>

#include "storage/file_ops.h"
#include "storage/group_commit.h"

namespace qel::storage {

// sync/inflight/<commit id>; empty for an invalid id.
std::filesystem::path inflight_marker_path(const std::string& data_dir,
                                           const std::string& commit_id);

// One commit's marker, owned by the thread running the commit.
class InflightMarker {
 public:
  InflightMarker(const std::string& data_dir, const std::string& commit_id, const FileOps& ops);
  // Removes the marker unless the staged record may be on disk unsettled.
  ~InflightMarker();
  InflightMarker(const InflightMarker&) = delete;
  InflightMarker& operator=(const InflightMarker&) = delete;

  // Creates the empty file (its directory must exist); not yet durable:
  // flush flush_target() before the staged record's rename. false on failure.
  bool create();
  FlushTarget flush_target() const { return FlushTarget::directory_of(path_); }
  // The staged record may now be on disk: from here the marker stays for
  // recovery unless settled() follows.
  void staged() { staged_ = true; }
  // The record is durably final.
  void settled() { settled_ = true; }

 private:
  const FileOps& ops_;
  const std::filesystem::path path_;
  bool created_ = false;
  bool staged_ = false;
  bool settled_ = false;
};

}  // namespace qel::storage
