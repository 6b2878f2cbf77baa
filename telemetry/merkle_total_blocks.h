#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <istream>
#include <string>

namespace qel::telemetry {

// The "total_blocks" member of a merkle roots file, read as a stream that
// stops at the member's value: the rest of the file (the roots, which grow
// with the store) is never read or held. Fractions are cut toward zero and
// values beyond 64 bits held at the range's ends. 0 when the text up to the
// member is not valid JSON, the top-level value is not an object, the member
// is missing or its value is not a number. With the member given twice the
// first counts.
std::int64_t merkle_roots_total_blocks(std::istream& in);
std::int64_t merkle_roots_total_blocks(const std::string& text);

// The block count of "<data_dir>/cache/merkle_roots.json", kept for the
// health reporter so that its ticks do no file work for it.
//
// refresh() does blocking file work and must be called from one thread only
// (the merkle cache thread, each pass); value() may be called from any thread.
class MerkleTotalBlocks {
 public:
  // An empty data directory gives 0 always.
  explicit MerkleTotalBlocks(const std::string& data_dir);

  MerkleTotalBlocks(const MerkleTotalBlocks&) = delete;
  MerkleTotalBlocks& operator=(const MerkleTotalBlocks&) = delete;

  // Re-reads the count when the file was replaced or changed (inode, size or
  // modification time); a file that is missing or not a regular file gives 0.
  void refresh();

  // The count of the last refresh; 0 before the first.
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  const std::string path_;

  // Touched by refresh() only.
  bool have_stamp_ = false;
  ino_t inode_ = 0;
  off_t size_ = 0;
  std::int64_t mtime_ns_ = 0;

  std::atomic<std::int64_t> value_{0};
};

}  // namespace qel::telemetry
