#pragma once

// The in-memory cache of block manifests by id. A cached manifest is fresh
// while the body's size on disk equals its size_bytes. When the cache is off
// every call does nothing and every lookup misses without counting.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "storage/storage_records.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {
class MetricsCollector;
}

namespace qel::storage {

class ManifestCache {
 public:
  // metrics may be null; it must outlive the cache.
  ManifestCache(bool enabled, bool hash_cache, telemetry::MetricsCollector* metrics);
  ManifestCache(const ManifestCache&) = delete;
  ManifestCache& operator=(const ManifestCache&) = delete;

  bool enabled() const { return enabled_; }

  // A copy of the entry when its size matches the body on disk (a hit);
  // nothing otherwise. Counts hits and misses when metrics are attached.
  std::optional<BlockManifest> lookup(const std::string& block_id,
                                      const std::filesystem::path& body_path) EXCLUDES(mutex_);

  // Records the manifest, or drops the id when the manifest does not exist
  // or the body is not a regular file.
  void record(const BlockManifest& manifest, const std::filesystem::path& body_path)
      EXCLUDES(mutex_);
  void erase(const std::string& block_id) EXCLUDES(mutex_);
  // Also clears complete().
  void replace_all(std::unordered_map<std::string, BlockManifest> entries) EXCLUDES(mutex_);

  // Set by the writer's start-up scan once every block on disk has been
  // recorded; until then a listing must walk the blocks directory.
  void mark_complete() { complete_.store(true); }
  bool complete() const { return complete_.load(); }

  // Calls visit for every entry while holding the cache's mutex; visit must
  // not call back into the cache.
  void for_each(const std::function<void(const BlockManifest&)>& visit) const EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);

 private:
  void publish_size(std::size_t size);

  const bool enabled_;
  const bool hash_cache_;
  telemetry::MetricsCollector* const metrics_;

  mutable telemetry::Mutex mutex_;
  std::unordered_map<std::string, BlockManifest> entries_ GUARDED_BY(mutex_);
  std::atomic<bool> complete_{false};
};

}  // namespace qel::storage
