/*
 * Answers manifest lookups from memory as long as a fresh stamp of the body file equals the one
 * stored with the entry. A reader takes a ticket, reads the manifest from disk and offers it with
 * that ticket; emptying the cache moves the epoch on, so a late offer is dropped. One mutex guards
 * the entries, the ids awaiting reload and the epoch, while the in-use and complete flags are
 * atomics that can be read without it.
 */
#include "storage/manifest_cache.h"

#include <sys/stat.h>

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
      const std::optional<BodyStamp> body = BodyStamp::of(body_path);
      const BlockManifest& manifest = it->second.manifest;
      // The manifest's own size must agree as well: an entry recorded with a size other than its
      // body's does not hit, even though the stamp still matches.
      if (body && *body == it->second.body && body->size == manifest.size_bytes) {
        if (metrics_) {
          metrics_->metadata_index_hits.fetch_add(1);
          if (hash_cache_ && !manifest.content_hash.empty() &&
              !manifest.physical_body_hash.empty()) {
            metrics_->hash_cache_hits.fetch_add(1);
          }
        }
        return manifest;
      }
    }
  }
  // Also reached when the cache is enabled but not in use, so those lookups count as misses too.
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
    // A read that took its ticket at epoch 4 now finds 5 in record_checked() and is not stored.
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
  // The body is stamped before the lock is taken. Without a stamp the call becomes a removal of
  // the id.
  const std::optional<BodyStamp> body =
      manifest.exists ? BodyStamp::of(body_path) : std::optional<BodyStamp>();
  std::size_t size;
  {
    telemetry::MutexLock lock(mutex_);
    // Emptied since the read began: what it read may be another writer's
    // older state.
    if (!in_use_.load() || (ticket && *ticket != epoch_)) return;
    if (body) {
      entries_[manifest.block_id] = Entry{manifest, *body};
    } else {
      entries_.erase(manifest.block_id);
    }
    // A removal settles the id as much as a new entry does: either way the block's state is known
    // again.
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
    // Done even when the id had no entry, so that a listing still learns of the block.
    if (in_use_.load()) to_reload_.insert(block_id);
    size = entries_.size();
  }
  publish_size(size);
}

std::vector<std::string> ManifestCache::ids_to_reload(std::string_view prefix) const {
  std::vector<std::string> ids;
  telemetry::MutexLock lock(mutex_);
  for (const std::string& id : to_reload_) {
    // Searching from position 0 can match only at the very start, which makes this a prefix test;
    // an empty prefix matches every id.
    if (id.rfind(prefix, 0) == 0) ids.push_back(id);
  }
  return ids;
}

void ManifestCache::clear() {
  {
    telemetry::MutexLock lock(mutex_);
    // Unlike set_in_use(), this leaves in_use_ as it was, so a cache in use accepts new records at
    // once.
    ++epoch_;
    entries_.clear();
    to_reload_.clear();
  }
  complete_.store(false);
  publish_size(0);
}

void ManifestCache::for_each(const std::function<void(const BlockManifest&)>& visit) const {
  telemetry::MutexLock lock(mutex_);
  for (const auto& [id, entry] : entries_) visit(entry.manifest);
}

std::size_t ManifestCache::size() const {
  telemetry::MutexLock lock(mutex_);
  return entries_.size();
}

void ManifestCache::publish_size(std::size_t size) {
  if (metrics_) metrics_->set_metadata_index_size(size);
}

}  // namespace qel::storage
