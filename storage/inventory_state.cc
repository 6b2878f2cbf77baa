/*
 * Tracks the last commit seen and the block id prefixes touched since the last full scan. update
 * changes the fields under the mutex, then writes them as JSON to the cache directory;
 * mark_full_scan clears the prefixes in memory, and the file shows that after the next update.
 */
#include "storage/inventory_state.h"

#include <chrono>
#include <filesystem>

#include "storage/durable_file.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/mutex_lock.h"

namespace qel::storage {

InventoryState::InventoryState(bool enabled, std::string data_dir,
                               telemetry::MetricsCollector* metrics, const FileOps& ops)
    : enabled_(enabled), data_dir_(std::move(data_dir)), metrics_(metrics), ops_(ops) {}

void InventoryState::update(const CommitInfo& commit) {
  if (!enabled_) return;
  // Taken before the lock, so the recorded time includes waiting for the mutex and writing the
  // file.
  auto start = std::chrono::steady_clock::now();
  {
    telemetry::MutexLock lock(mutex_);
    last_inventory_commit_id_ = commit.commit_id;
    last_merkle_commit_id_ = commit.commit_id;
    // Block "ab12" marks bucket "ab"; an id shorter than two characters marks none.
    if (commit.block_id.size() >= 2) dirty_buckets_.insert(commit.block_id.substr(0, 2));
    inventory_lag_ = 0;
    merkle_lag_ = 0;
    if (metrics_) {
      metrics_->set_inventory_lag_commits(0);
      metrics_->set_merkle_dirty_buckets(dirty_buckets_.size());
    }
  }
  // Runs after the lock is released because to_json takes the same mutex; the file may therefore
  // already include another thread's later commit.
  auto cache_dir = std::filesystem::path(data_dir_) / "cache";
  if (make_directories(cache_dir, ops_)) {
    write_json_file_atomic(cache_dir / "inventory_state.json", to_json(), ops_);
  }
  if (metrics_) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    metrics_->record_inventory_update(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
}

void InventoryState::mark_full_scan(std::uint64_t now_us) {
  telemetry::MutexLock lock(mutex_);
  last_full_scan_at_ = now_us;
  inventory_lag_ = 0;
  merkle_lag_ = 0;
  dirty_buckets_.clear();
  if (metrics_) {
    metrics_->set_inventory_lag_commits(0);
    metrics_->set_merkle_dirty_buckets(0);
  }
}

nlohmann::json InventoryState::to_json() const {
  telemetry::MutexLock lock(mutex_);
  // Built entirely under the lock, so all the fields belong to the same moment.
  return nlohmann::json{{"dirty_buckets", dirty_buckets_},
                        {"inventory_lag", inventory_lag_},
                        {"last_full_scan_at", last_full_scan_at_},
                        {"last_inventory_commit_id", last_inventory_commit_id_},
                        {"last_merkle_commit_id", last_merkle_commit_id_},
                        {"merkle_lag", merkle_lag_}};
}

}  // namespace qel::storage
