#pragma once

// The mark of one commit in flight: an empty file sync/inflight/<commit id>,
// durable before the commit's staged record can be, and removed once the
// record is final (applied with its outbox record, or aborted durably) or
// absent; a marker whose record cannot be read stays. A commit whose applied
// record's flush failed writes a note into its marker before it voids the
// record and puts the old body back: any one of the three that reaches the
// disk tells recovery the change was answered with an error, where the
// applied record alone reads as a change that stands. Start-up recovery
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

// What a commit's marker says. A marker is empty unless its commit was
// voided (markers of older versions are always empty); one that cannot be
// read tells nothing.
enum class MarkerState { absent, in_flight, voided, unreadable };
MarkerState read_inflight_marker(const std::string& data_dir, const std::string& commit_id);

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
  // Notes in the marker that the change is voided (its caller is told it
  // failed) and flushes it; false when a step failed (what was written
  // still counts).
  bool note_voided();

 private:
  const FileOps& ops_;
  const std::filesystem::path path_;
  bool created_ = false;
  bool staged_ = false;
  bool settled_ = false;
};

}  // namespace qel::storage
