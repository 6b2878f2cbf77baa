#pragma once

// How far the inventory has moved since the start-up scan: the last commit
// recorded and the two-character prefixes (buckets) committed since. Each
// completed commit updates it and mirrors it, whole, to
// <data_dir>/cache/inventory_state.json. Kept only when enabled.

#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/file_ops.h"
#include "storage/storage_records.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {
class MetricsCollector;
}

namespace qel::storage {

class InventoryState {
 public:
  // metrics may be null; it and ops must outlive this object.
  InventoryState(bool enabled, std::string data_dir, telemetry::MetricsCollector* metrics,
                 const FileOps& ops);
  InventoryState(const InventoryState&) = delete;
  InventoryState& operator=(const InventoryState&) = delete;

  // After a completed commit, on the committing thread under the block's
  // mutex. Writes the file; a failed write is ignored. No-op when disabled.
  void update(const CommitInfo& commit) EXCLUDES(mutex_);

  // End of the start-up scan: stamps the scan time, clears the buckets and
  // lags. Does not write the file.
  void mark_full_scan(std::uint64_t now_us) EXCLUDES(mutex_);

  // The six keys of the file, buckets sorted.
  nlohmann::json to_json() const EXCLUDES(mutex_);

 private:
  const bool enabled_;
  const std::string data_dir_;
  telemetry::MetricsCollector* const metrics_;
  const FileOps& ops_;

  mutable telemetry::Mutex mutex_;
  std::string last_inventory_commit_id_ GUARDED_BY(mutex_);
  std::string last_merkle_commit_id_ GUARDED_BY(mutex_);
  std::set<std::string> dirty_buckets_ GUARDED_BY(mutex_);
  std::uint64_t last_full_scan_at_ GUARDED_BY(mutex_) = 0;
  std::uint64_t inventory_lag_ GUARDED_BY(mutex_) = 0;
  std::uint64_t merkle_lag_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qel::storage
