#pragma once

// The staging directory of one write batch: a private directory under
// <data_dir>/sync/staging/write_batch named by the node (the connection's
// id and a random token, mode 0700), with one file per item slot named by
// the slot's index ("<index>.body", created exclusively, mode 0600). Client
// ids never reach a path, so no two items or batches can share a file.
//
// A file belongs to this object until hand_over() gives it to the block
// store's staged write, which consumes it in every outcome. remove_all()
// and the destructor remove every file still owned and the directory, so a
// batch that ends any way (reply, connection close, pruning, exception)
// leaves nothing behind once its last owner lets go.
//
// Thread-safe: a mutex guards the set of owned files. File writes use only
// the fixed directory path.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "business/staging_directory_set.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

class WriteBatchStaging {
 public:
  // <data_dir>/sync/staging/write_batch: where every batch directory lives.
  static std::string root(const std::string& data_dir);

  // Creates a fresh batch directory (parents as needed). Null when it
  // cannot be created; `error` then says why. When `open` is given the
  // directory is in it for as long as this object lives.
  static std::shared_ptr<WriteBatchStaging> create(
      const std::string& data_dir, const std::string& session_id, std::string& error,
      std::shared_ptr<StagingDirectorySet> open = nullptr);

  // Removes every batch directory under root() with what it holds, except
  // those in `keep` (this process's open batches); returns how many entries
  // went. Only for a process holding the writer lock (at start-up or on
  // promote): a standby must not touch the active node's live batches.
  static std::size_t sweep(const std::string& data_dir, const StagingDirectorySet* keep = nullptr);

  ~WriteBatchStaging();
  WriteBatchStaging(const WriteBatchStaging&) = delete;
  WriteBatchStaging& operator=(const WriteBatchStaging&) = delete;

  const std::string& directory() const { return directory_; }
  std::string item_path(std::size_t index) const;

  // Creates the empty file of slot `index` (O_EXCL, 0600). False when it
  // exists already or cannot be made.
  bool create_item_file(std::size_t index);

  // Writes `length` bytes at `offset` of the slot's existing file; never
  // creates it. False when the file is missing (removed under the batch)
  // or the write fails.
  bool write_at(std::size_t index, std::uint64_t offset, const std::uint8_t* data,
                std::size_t length);

  // Gives the slot's file to the caller (the store): it is no longer
  // removed here. Returns its path.
  std::string hand_over(std::size_t index);

  // Removes every file still owned, then the directory when it is empty.
  void remove_all();

 private:
  WriteBatchStaging(std::string directory, std::shared_ptr<StagingDirectorySet> open);

  const std::string directory_;
  const std::shared_ptr<StagingDirectorySet> open_;  // may be null
  telemetry::Mutex mutex_;
  std::set<std::size_t> owned_ GUARDED_BY(mutex_);
};

// A client text made safe as one file-name component: every byte other
// than an ASCII letter, digit, '_' or '-' becomes '_' (length kept); the
// empty text becomes "item". Never names a parent or holds a separator.
std::string safe_file_component(const std::string& text);

}  // namespace qel::business
