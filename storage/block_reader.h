#pragma once

// The operations that look at a block without changing its body: whole
// read, range read, block info, and scrub (which re-hashes the body and
// quarantines the block on a mismatch). Each runs on a worker thread under
// the block's mutex.

#include <cstdint>
#include <string>

#include "storage/storage_records.h"
#include "storage/store_context.h"

namespace qel::storage {

class BlockReader {
 public:
  // The context must outlive the reader.
  explicit BlockReader(StoreContext& context) : context_(context) {}

  // BLOCK_DIVERGED / BLOCK_QUARANTINED for refused states, BLOCK_NOT_FOUND
  // when the body cannot be read.
  ReadResult do_read(const std::string& block_id);
  // Positioned reads of just the range; INVALID_INPUT past the end,
  // IO_ERROR when the body is shorter than its manifest says.
  ReadRangeResult do_read_range(const std::string& block_id, std::uint64_t offset,
                                std::uint64_t length);
  // ok false with BLOCK_ID_INVALID for an invalid id; never reads the body.
  BlockInfo do_get_block_info(const std::string& block_id);
  // MANIFEST_BODY_MISMATCH (and the block quarantined on disk) when the
  // body no longer matches its manifest.
  ScrubResult do_scrub(const std::string& block_id);

 private:
  StoreContext& context_;
};

}  // namespace qel::storage
