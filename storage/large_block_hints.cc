#include "storage/large_block_hints.h"

#include "telemetry/mutex_lock.h"

namespace qel::storage {

bool LargeBlockHints::note(const std::string& block_id, std::uint64_t size_bytes) {
  telemetry::MutexLock lock(mutex_);
  if (!large_size(size_bytes)) {
    large_.erase(block_id);
    return false;
  }
  // Full: starts again rather than keep an order to evict by; the blocks
  // read often are soon noted again.
  if (large_.size() >= capacity_ && large_.count(block_id) == 0) large_.clear();
  large_.insert(block_id);
  return true;
}

bool LargeBlockHints::large(const std::string& block_id) const {
  telemetry::MutexLock lock(mutex_);
  return large_.count(block_id) != 0;
}

}  // namespace qel::storage
