#pragma once

// One mutex per block id, shared by every operation on that block while any
// of them holds it. Entries whose mutex nobody holds any more are pruned
// once the table has doubled since the last prune, so the table stays
// proportional to the blocks in use rather than to every id ever seen.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::storage {

class BlockLockTable {
 public:
  BlockLockTable() = default;
  BlockLockTable(const BlockLockTable&) = delete;
  BlockLockTable& operator=(const BlockLockTable&) = delete;

  // The live mutex of the id, or a new one when none is live. The caller
  // keeps the pointer for as long as it locks the mutex. Thread-safe.
  std::shared_ptr<std::mutex> mutex_for(const std::string& block_id) EXCLUDES(mutex_);

  // Entries held now (live or expired, before the next prune).
  std::size_t size() const EXCLUDES(mutex_);

 private:
  void prune_expired() REQUIRES(mutex_);

  static constexpr std::size_t kMinPruneSize = 1024;

  mutable telemetry::Mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> table_ GUARDED_BY(mutex_);
  std::size_t prune_at_ GUARDED_BY(mutex_) = kMinPruneSize;
};

}  // namespace qel::storage
