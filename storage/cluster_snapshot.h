#pragma once

// The whole-store summary for replication: the 256 folder objects, two root
// hashes over them, store-wide counters, a cluster status word and the
// inventory state record. Two nodes holding the same blocks in the same
// states with the same number of outbox records give the same root hashes.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/folder_summary.h"
#include "storage/store_context.h"

namespace qel::storage {

struct SyncRecordCounts {
  std::uint64_t commits = 0;  // regular files in sync/commits
  std::uint64_t outbox = 0;   // regular files in sync/outbox
};

// Counts regular files (following links) directly in the journal and outbox
// directories of data_dir; a directory that cannot be listed counts 0, and an
// entry that cannot be examined is skipped. Names are not examined.
SyncRecordCounts count_sync_records(const std::string& data_dir);

// What a snapshot reads besides the listings; the hooks run in build() on the
// caller's thread, after all folder hashes.
struct SnapshotSources {
  std::function<SyncRecordCounts()> count_records;
  std::function<nlohmann::json()> inventory_state;
  std::function<std::uint64_t()> now_us;  // system clock, µs since the epoch
};

// Collects blocks into the 256 folder buckets, then builds the reply.
// Not thread-safe; one snapshot per call of the store's operation.
class ClusterSnapshot {
 public:
  // Files the block under the folder of its id's first two characters; ids
  // shorter than two characters or not hex there are ignored.
  void add(ListingRow row);

  // The snapshot reply. Leaves the buckets empty.
  nlohmann::json build(const SnapshotSources& sources);

  // The snapshot of the whole store. Runs on a worker thread; see
  // BlockListings for locks; the inventory lock is taken once, at the end.
  static nlohmann::json of_store(StoreContext& store);

 private:
  std::array<std::vector<ListingRow>, 256> buckets_;
};

}  // namespace qel::storage
