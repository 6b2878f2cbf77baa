#pragma once

// What the append and the apply of a replicated commit need of the block
// store they run in. The store builds one per call from its own members; the
// references must outlive the call. Tests build one over a scratch store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "storage/file_ops.h"
#include "storage/storage_records.h"

namespace qel::storage {

struct BlockStoreAccess {
  std::string blocks_dir;
  std::string data_dir;
  std::uint64_t max_block_bytes = 4194304;
  bool append_fast_path = false;
  bool true_append_fast_path = false;
  const FileOps* ops = &default_file_ops();

  // The block's mutex, shared with every other operation on the block.
  std::function<std::shared_ptr<std::mutex>(const std::string& block_id)> block_mutex;
  // The block's current manifest (through the manifest cache).
  std::function<BlockManifest(const std::string& block_id,
                              const std::filesystem::path& body_path)>
      load_block_state;
  // Records (or drops) the block's manifest in the cache.
  std::function<void(const BlockManifest& manifest,
                     const std::filesystem::path& body_path)>
      cache_manifest;
  // Marks the commit's bucket dirty; called last for every completed commit.
  std::function<void(const CommitInfo& commit)> update_inventory_state;
  // System clock in microseconds since the epoch; tests fix it so that two
  // runs of the same appends give byte-identical records.
  std::function<std::uint64_t()> now_us;
};

// Microseconds since the epoch from the system clock.
std::uint64_t system_now_us();

}  // namespace qel::storage
