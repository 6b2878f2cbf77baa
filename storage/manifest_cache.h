#pragma once

// The in-memory cache of block manifests by id. A cached manifest is fresh
// while the body file on disk is the one it was recorded beside: the same
// file (device and inode), size, modification and change times; a body
// replaced or put back by a rename, or changed in place, misses even at the
// same size. That holds only while no other process commits: the cache is
// in use only while this process holds the writer lock (set_in_use). When the cache is off every
// call but set_in_use does nothing and every lookup misses without counting.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/body_stamp.h"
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

  // In use (the default) only while this process holds the writer lock:
  // another writer's commit of a body of the same size would pass the size
  // check. Either way the cache is emptied (and complete() cleared), and a
  // fill whose ticket was taken before never lands.
  void set_in_use(bool in_use) EXCLUDES(mutex_);
  // Whether this process holds the writer lock, also when the cache is off.
  bool in_use() const { return in_use_.load(); }

  // Taken before a manifest is read from disk and handed to record(): a
  // read that began before the cache was last emptied cannot refill it.
  std::uint64_t fill_ticket() const EXCLUDES(mutex_);

  // A copy of the entry when the cache is in use and the body on disk is
  // still the file it was recorded beside (a hit); nothing otherwise. Counts hits and misses when
  // metrics are attached.
  std::optional<BlockManifest> lookup(const std::string& block_id,
                                      const std::filesystem::path& body_path) EXCLUDES(mutex_);

  // Records the manifest, or drops the id when the manifest does not exist
  // or the body is not a regular file. Nothing while not in use; with a
  // ticket, nothing when the cache was emptied since fill_ticket().
  void record(const BlockManifest& manifest, const std::filesystem::path& body_path)
      EXCLUDES(mutex_);
  void record(const BlockManifest& manifest, const std::filesystem::path& body_path,
              std::uint64_t ticket) EXCLUDES(mutex_);
  // Drops the entry of a block whose state is no longer known (a commit
  // that failed part-way). The block stays listed: its id is kept until a
  // record() settles it, and ids_to_reload() hands it to the next listing.
  void erase(const std::string& block_id) EXCLUDES(mutex_);
  // The erased ids beginning with `prefix` that no record() has settled since.
  std::vector<std::string> ids_to_reload(std::string_view prefix) const EXCLUDES(mutex_);
  // Empties the cache; also clears complete() and voids every ticket taken
  // before.
  void clear() EXCLUDES(mutex_);

  // Set by the writer's start-up scan once every block on disk has been
  // recorded; until then a listing must walk the blocks directory.
  void mark_complete() {
    if (in_use_.load()) complete_.store(true);
  }
  bool complete() const { return complete_.load(); }

  // Calls visit for every entry while holding the cache's mutex; visit must
  // not call back into the cache.
  void for_each(const std::function<void(const BlockManifest&)>& visit) const EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);

 private:
  void publish_size(std::size_t size);
  // record() with or without a ticket to check.
  void record_checked(const BlockManifest& manifest, const std::filesystem::path& body_path,
                      std::optional<std::uint64_t> ticket) EXCLUDES(mutex_);

  const bool enabled_;
  const bool hash_cache_;
  telemetry::MetricsCollector* const metrics_;

  struct Entry {
    BlockManifest manifest;
    BodyStamp body;
  };

  mutable telemetry::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  // Erased while in use and not recorded since: on disk, state unknown.
  std::unordered_set<std::string> to_reload_ GUARDED_BY(mutex_);
  // Moves on whenever the cache is emptied; a ticket from before is void.
  std::uint64_t epoch_ GUARDED_BY(mutex_) = 0;
  std::atomic<bool> in_use_{true};  // written under mutex_
  std::atomic<bool> complete_{false};
};

}  // namespace qel::storage
