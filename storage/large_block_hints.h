#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::storage {

// Which blocks were last seen large, as a guess of how much work their
// next read is before any disk is touched: a read of one runs where large
// jobs run. Only a guess: a block another writer changed, or one dropped
// to keep the set within `capacity`, is read as a small one would be.
// Threads: any.
class LargeBlockHints {
 public:
  LargeBlockHints(std::uint64_t large_bytes, std::size_t capacity)
      : large_bytes_(large_bytes), capacity_(capacity) {}
  LargeBlockHints(const LargeBlockHints&) = delete;
  LargeBlockHints& operator=(const LargeBlockHints&) = delete;

  // The block's body was seen `size_bytes` long; returns large_size(size_bytes).
  bool note(const std::string& block_id, std::uint64_t size_bytes) EXCLUDES(mutex_);
  bool large(const std::string& block_id) const EXCLUDES(mutex_);
  // Whether a body of `size_bytes` counts as large. Takes no lock.
  bool large_size(std::uint64_t size_bytes) const { return size_bytes > large_bytes_; }

 private:
  const std::uint64_t large_bytes_;
  const std::size_t capacity_;
  mutable telemetry::Mutex mutex_;
  std::unordered_set<std::string> large_ GUARDED_BY(mutex_);
};

}  // namespace qel::storage
