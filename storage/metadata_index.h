#pragma once

// The writer's start-up scan of the blocks directory: fills the manifest
// cache, reusing entries of <data_dir>/cache/block_metadata_index.json for
// blocks whose body size and body and manifest times are unchanged,
// rewrites that index, stamps the inventory's full-scan time (at the start)
// and marks the cache complete once every block's files were read. Walks the whole store, so it runs after the
// node is ready, beside live operations: each block is read under its mutex.

#include <atomic>

#include "storage/store_context.h"

namespace qel::storage {

inline constexpr const char* kBlockIndexSchema = "velmo.storage.block-index.v1";

class MetadataIndex {
 public:
  explicit MetadataIndex(StoreContext& context) : context_(context) {}

  // false when `stop` ended it early (the index is then not rewritten and
  // the cache not marked complete).
  bool load_metadata_index(const std::atomic<bool>& stop);

 private:
  StoreContext& context_;
};

}  // namespace qel::storage
