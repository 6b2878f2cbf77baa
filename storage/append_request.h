#pragma once

// One append that has passed its checks, as the rebuild and the two fast
// paths share it: the block's current manifest, the bytes, the effective mode
// and the pieces of the commit record and new manifest that do not depend on
// how the body is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/store_context.h"
#include "storage/storage_records.h"

namespace qel::storage {

struct AppendRequest {
  StoreContext* store = nullptr;
  std::string block_id;
  std::filesystem::path body_path;
  const Bytes* bytes = nullptr;
  CommitOptions options;   // base_head_hash already normalised
  BlockManifest current;   // M, loaded under the block's mutex
  std::string mode;        // effective consistency mode
  bool meta_chain_link = false;
  std::string body_hash;   // SHA3-256 hex of the appended bytes
  std::uint64_t created_at_us = 0;

  // The commit record's fields that do not depend on the new body.
  CommitInfo base_commit(std::uint64_t base_size) const;
  // The new manifest's fields taken from the commit (hashes and size are the
  // caller's to set).
  static BlockManifest base_manifest(const CommitInfo& commit);

  // Finishing after a completed commit: cache, inventory, success result.
  AppendResult finish(CommitInfo commit, BlockManifest manifest,
                      std::uint64_t append_offset) const;
  // The commit is journalled as applied and the block already has its head;
  // nullopt when its record is there but cannot be read.
  std::optional<bool> is_duplicate(const CommitInfo& commit) const;
  AppendResult duplicate(CommitInfo commit, std::uint64_t append_offset) const;

  // Refusal carrying the block's current state (12, 50, 22, 11).
  static AppendResult refusal(ErrorCode code, const BlockManifest& current);
  // Any other failure: only ok false and the code.
  static AppendResult failure(ErrorCode code);
};

}  // namespace qel::storage
