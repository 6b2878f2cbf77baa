#pragma once

// The storage settings the block store copies from the configuration when it
// is built; fixed afterwards.

#include <cstdint>
#include <string>

#include "storage/storage_config.h"

namespace qel::storage {

struct StoreSettings {
  std::string blocks_dir;
  std::string data_dir;
  std::uint64_t max_block_bytes = 4194304;
  bool append_fast_path = false;
  bool true_append_fast_path = false;
  bool incremental_inventory = false;
  bool metadata_index = false;
  bool hash_cache = false;
  bool group_fsync = false;
  std::uint32_t group_fsync_window_ms = 10;

  static StoreSettings from_config(const qel::StorageConfig& config) {
    StoreSettings s;
    s.blocks_dir = config.blocks_dir;
    s.data_dir = config.data_dir;
    s.max_block_bytes = config.max_block_bytes;
    s.append_fast_path = config.append_fast_path;
    s.true_append_fast_path = config.true_append_fast_path;
    s.incremental_inventory = config.incremental_inventory;
    s.metadata_index = config.metadata_index;
    s.hash_cache = config.hash_cache;
    s.group_fsync = config.group_fsync;
    s.group_fsync_window_ms = config.group_fsync_window_ms;
    return s;
  }

  // Manifests are cached in memory when any of the three switches is on.
  bool manifest_cache_on() const { return metadata_index || incremental_inventory || hash_cache; }
  // The inventory record is kept when either of these is on.
  bool inventory_on() const { return incremental_inventory || metadata_index; }
};

}  // namespace qel::storage
