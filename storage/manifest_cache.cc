#include "storage/manifest_cache.h"

#include <system_error>

#include "telemetry/metrics_collector.h"
#include "telemetry/mutex_lock.h"

namespace qel::storage {

namespace fs = std::filesystem;

ManifestCache::ManifestCache(bool enabled, bool hash_cache, telemetry::MetricsCollector* metrics)
    : enabled_(enabled), hash_cache_(hash_cache), metrics_(metrics) {}

std::optional<BlockManifest> ManifestCache::lookup(const std::string& block_id,
                                                   const fs::path& body_path) {
  if (!enabled_) return std::nullopt;
  {
    telemetry::MutexLock lock(mutex_);
    auto it = entries_.find(block_id);
    if (in_use_.load() && it != entries_.end()) {
      std::error_code ec;
      auto size = fs::file_size(body_path, ec);
      if (!ec && size == it->second.size_bytes) {
        if (metrics_) {
          metrics_->metadata_index_hits.fetch_add(1);
          if (hash_cache_ && !it->second.content_hash.empty() &&
              !it->second.physical_body_hash.empty()) {
            metrics_->hash_cache_hits.fetch_add(1);
          }
        }
        return it->second;
      }
    }
  }
  if (metrics_) {
    metrics_->metadata_index_misses.fetch_add(1);
    if (hash_cache_) metrics_->hash_cache_misses.fetch_add(1);
  }
  return std::nullopt;
}

void ManifestCache::set_in_use(bool in_use) {
  {
    telemetry::MutexLock lock(mutex_);
    entries_.clear();
    to_reload_.clear();
    ++epoch_;
    in_use_.store(in_use);
    complete_.store(false);
  }
  if (enabled_) publish_size(0);
}

std::uint64_t ManifestCache::fill_ticket() const {
  telemetry::MutexLock lock(mutex_);
  return epoch_;
}

void ManifestCache::record(const BlockManifest& manifest, const fs::path& body_path) {
  record_checked(manifest, body_path, std::nullopt);
}

void ManifestCache::record(const BlockManifest& manifest, const fs::path& body_path,
                           std::uint64_t ticket) {
  record_checked(manifest, body_path, ticket);
}

void ManifestCache::record_checked(const BlockManifest& manifest, const fs::path& body_path,
                                   std::optional<std::uint64_t> ticket) {
  if (!enabled_ || manifest.block_id.empty()) return;
  std::error_code ec;
  const bool body_present = manifest.exists && fs::is_regular_file(body_path, ec);
  std::size_t size;
  {
    telemetry::MutexLock lock(mutex_);
    // Emptied since the read began: what it read may be another writer's
    // older state.
    if (!in_use_.load() || (ticket && *ticket != epoch_)) return;
    if (body_present) {
      entries_[manifest.block_id] = manifest;
    } else {
      entries_.erase(manifest.block_id);
    }
    to_reload_.erase(manifest.block_id);
    size = entries_.size();
  }
  publish_size(size);
}

void ManifestCache::erase(const std::string& block_id) {
  if (!enabled_) return;
  std::size_t size;
  {
    telemetry::MutexLock lock(mutex_);
    entries_.erase(block_id);
    if (in_use_.load()) to_reload_.insert(block_id);
    size = entries_.size();
  }
  publish_size(size);
}

std::vector<std::string> ManifestCache::ids_to_reload(std::string_view prefix) const {
  std::vector<std::string> ids;
  telemetry::MutexLock lock(mutex_);
  for (const std::string& id : to_reload_) {
    if (id.rfind(prefix, 0) == 0) ids.push_back(id);
  }
  return ids;
}

void ManifestCache::replace_all(std::unordered_map<std::string, BlockManifest> entries) {
  std::size_t size;
  {
    telemetry::MutexLock lock(mutex_);
    ++epoch_;
    entries_.swap(entries);
    to_reload_.clear();
    size = entries_.size();
  }
  complete_.store(false);
  publish_size(size);
}

void ManifestCache::for_each(const std::function<void(const BlockManifest&)>& visit) const {
  telemetry::MutexLock lock(mutex_);
  for (const auto& [id, manifest] : entries_) visit(manifest);
}

std::size_t ManifestCache::size() const {
  telemetry::MutexLock lock(mutex_);
  return entries_.size();
}

void ManifestCache::publish_size(std::size_t size) {
  if (metrics_) metrics_->set_metadata_index_size(size);
}

}  // namespace qel::storage
