/*
 * Hands out one shared mutex per block id through weak pointers, so the callers' references alone
 * keep a mutex alive.
 */
#include "storage/block_lock_table.h"

#include <algorithm>

#include "telemetry/mutex_lock.h"

namespace qel::storage {

std::shared_ptr<std::mutex> BlockLockTable::mutex_for(const std::string& block_id) {
  telemetry::MutexLock lock(mutex_);
  auto& slot = table_[block_id];
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  if (table_.size() >= prune_at_) prune_expired();
  return fresh;
}

std::size_t BlockLockTable::size() const {
  telemetry::MutexLock lock(mutex_);
  return table_.size();
}

void BlockLockTable::prune_expired() {
  std::erase_if(table_, [](const auto& entry) { return entry.second.expired(); });
  // With 3000 entries left the next prune waits for 6000; with 100 left, for the 1024 floor.
  prune_at_ = std::max(kMinPruneSize, table_.size() * 2);
}

}  // namespace qel::storage
