#pragma once

// The in-memory cache of block manifests by id. A cached manifest is fresh
// while the body's size on disk equals its size_bytes. When the cache is off
// every call does nothing and every lookup misses without counting.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "storage/storage_records.h"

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
                                      const std::filesystem::path& body_path);

  // Records the manifest, or drops the id when the manifest does not exist
  // or the body is not a regular file.
  void record(const BlockManifest& manifest, const std::filesystem::path& body_path);
  void erase(const std::string& block_id);
  void replace_all(std::unordered_map<std::string, BlockManifest> entries);

  // Calls visit for every entry while holding the cache's mutex; visit must
  // not call back into the cache.
  void for_each(const std::function<void(const BlockManifest&)>& visit) const;
  std::size_t size() const;

 private:
  void publish_size(std::size_t size);

  const bool enabled_;
  const bool hash_cache_;
  telemetry::MetricsCollector* const metrics_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, BlockManifest> entries_;  // guarded by mutex_
};

}  // namespace qel::storage
