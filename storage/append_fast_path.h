#pragma once

// The two faster ways to append to a linear block:
// - in place: the bytes are written with pwrite at the end of the body file,
//   the old body is only streamed through SHA3-256;
// - temporary copy: the body is cloned (reflink, else copied) to a temporary
//   sibling, the bytes appended there, and the commit renames it over the
//   body.
// Each either declines before touching the body, the journal or the chunks
// (nullopt: the caller tries the next path) or completes the append with a
// result. Both run under the block's mutex held by BlockAppend.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/append_request.h"
#include "storage/store_context.h"

namespace qel::storage {

// A temporary copy holding the whole new body, flushed, with its hashes.
struct PreparedAppend {
  bool ready = false;
  std::filesystem::path temp_path;
  std::uint64_t size = 0;
  std::string physical_body_hash;
  std::string content_hash;
};

class AppendFastPath {
 public:
  // Both must outlive the object.
  AppendFastPath(StoreContext& store, const AppendRequest& request)
      : store_(store), request_(request) {}

  // nullopt when the new body's hashes cannot be computed. Once the journal
  // record is staged, a failure undoes the write (the body is cut back to
  // the size its manifest records and flushed) and gives IO_ERROR with the
  // record "aborted_local"; the bytes never stay behind a failed append.
  std::optional<AppendResult> in_place() const;

  // nullopt when the temporary copy cannot be prepared (the copy is removed).
  std::optional<AppendResult> temp_copy() const;

 private:
  CommitInfo linear_commit(std::uint64_t new_size, const std::string& physical_hash,
                           const std::string& content_hash) const;
  BlockManifest linear_manifest(const CommitInfo& commit) const;
  PreparedAppend prepare_temp_copy() const;
  // Puts the block back as it was before an in-place write: restores the old
  // manifest (kept for `commit_id`) where it may have changed, then cuts the
  // body back to the size its manifest file records (`recorded`, nullopt
  // without a manifest file), or removes a body this append created. Closes
  // fd when it is open. false when the old state could not be restored; the
  // record then stays staged for start-up recovery.
  bool undo_in_place(int fd, const std::string& commit_id,
                     const std::optional<std::uint64_t>& recorded, bool manifest_touched) const;

  StoreContext& store_;
  const AppendRequest& request_;
};

}  // namespace qel::storage
