#pragma once

// The storage section of the node's configuration (YAML mapping "storage"),
// read by the block store. The start-up code loads it with the rest of the
// configuration; a default-constructed record holds the node's defaults.

#include <cstdint>
#include <string>

namespace qel {

// Mapping "storage". The block store copies these values when constructed.
struct StorageConfig {
  std::string blocks_dir = "/var/lib/qel-storage/blocks";
  std::string data_dir = "/var/lib/qel-storage/data";
  uint64_t max_block_bytes = 4194304;
  bool append_fast_path = false;
  bool group_fsync = false;
  uint32_t group_fsync_window_ms = 10;  // never 0 after loading
  bool incremental_inventory = false;
  bool metadata_index = false;
  bool hash_cache = false;
  bool true_append_fast_path = false;
  bool streaming_read_fast_path = false;
  bool streaming_write_fast_path = false;
  bool relay_batch_validate = false;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

}  // namespace qel
