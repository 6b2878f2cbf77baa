#pragma once

// Full replacement of a block's body with a new linear body: from bytes in
// memory (do_write) or from a staged file already on disk
// (do_write_from_file). Runs on a worker thread and holds the block's mutex
// from the first look at its state to the end. Every failure is reported in
// the result's code.

#include <cstdint>
#include <string>

#include "storage/storage_records.h"
#include "storage/store_context.h"

namespace qel::storage {

class BlockWriter {
 public:
  // The context must outlive the writer.
  explicit BlockWriter(StoreContext& context) : context_(context) {}

  WriteResult do_write(const std::string& block_id, const Bytes& body, CommitOptions options);

  // The staged file is removed on every outcome.
  WriteResult do_write_from_file(const std::string& block_id, const std::string& staged_path,
                                 std::uint64_t expected_bytes, CommitOptions options);

 private:
  // IO_ERROR, after dropping the block's cached manifest: a failure once the
  // block is locked may have left its files anywhere between old and new.
  // It carries `current`, the state the block keeps: the store tells a
  // failed change only once it is undone.
  WriteResult failed_commit(const std::string& block_id, const BlockManifest& current);

  StoreContext& context_;
};

// The commit of a full write before its hashes and id: everything that comes
// from the current state and the options.
CommitInfo make_write_commit(const std::string& block_id, const BlockManifest& current,
                             const CommitOptions& options, std::uint64_t now_us);

// Sets commit_id and the final state hash (whose input includes the id).
void seal_commit_id(CommitInfo& commit);

// The new linear manifest that a write commit leaves.
BlockManifest manifest_after_write(const CommitInfo& commit);

// META_CHAIN_PARENT_SEALED, FENCING_TOKEN_EXPIRED (with the fence's details)
// or CONFLICT checks of a write against the block's state; normalises
// options.base_head_hash. Returns true when refused, with the result filled
// with the current state.
bool refuse_by_state(const BlockManifest& current, CommitOptions& options, WriteResult& result);

}  // namespace qel::storage
