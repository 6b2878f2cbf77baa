#pragma once

// The store's two roots at start: the data and blocks directories made, with
// any missing directory above them, and each root's entry flushed into its
// parent, whatever their places (side by side, one inside the other, or one
// directory) and however spelt ("." or "../" flushed into the directory that
// really holds it). A layout that cannot be made so is refused with a reason
// rather than served: a write answered ok there could be lost to a power cut.

#include <string>

#include "storage/file_ops.h"
#include "storage/store_settings.h"

namespace qel::storage {

struct StoreRootsOutcome {
  bool ok = false;
  // When refused: which root, where, and what the file system said, e.g.
  // "storage.blocks_dir \"var/blocks\" cannot be made durable: Permission denied".
  std::string reason;
  // When served: the first directory above the roots the node could not
  // flush, and why ("" when none), e.g. `"/srv/x" above storage.data_dir:
  // Permission denied`. Not a refusal: those directories are the
  // operator's.
  std::string unflushed_above;
};

// Makes both roots durable through `ops` (its durable paths note them for
// the run; durable paths that know no roots yet are given the two), each
// root's entry flushed into its parent, which the node must be able to
// open; then flushes every directory above them into its parent once, as
// far as the file system allows (those are the operator's, but one may be
// left from an earlier start whose mkdir reported a failure once it was
// done). Changes no file: it makes directories and flushes them. An empty
// root is the working directory, the operator's.
StoreRootsOutcome make_store_roots(const StoreSettings& settings, const FileOps& ops);

}  // namespace qel::storage
