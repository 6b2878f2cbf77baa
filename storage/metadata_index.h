#pragma once

// The start-up scan of the blocks directory: fills the manifest cache,
// reusing entries of <data_dir>/cache/block_metadata_index.json for blocks
// whose body size and body and manifest times are unchanged, rewrites that
// index and stamps the inventory's full-scan time. Runs once in the store's
// constructor, before any operation, so it takes no block mutex.

#include "storage/store_context.h"

namespace qel::storage {

inline constexpr const char* kBlockIndexSchema = "velmo.storage.block-index.v1";

class MetadataIndex {
 public:
  explicit MetadataIndex(StoreContext& context) : context_(context) {}

  void load_metadata_index();

 private:
  StoreContext& context_;
};

}  // namespace qel::storage
