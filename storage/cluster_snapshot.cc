/*
 * Sums up the whole store in one JSON reply for comparing nodes. Listing rows are first sorted
 * into buckets by the leading two hex digits of the block id; build then turns each bucket into a
 * folder summary, chains the folder hashes into two root hashes and adds up the counters. Journal
 * and outbox counts, the inventory state and the clock come through hooks, which of_store binds to
 * the real store. Rows have to be added before build, which consumes them.
 */
#include "storage/cluster_snapshot.h"

#include <filesystem>
#include <system_error>

#include "storage/block_layout.h"
#include "storage/block_listings.h"
#include "storage/content_hash.h"
#include "storage/folder_summary.h"
#include "storage/wall_clock.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only lower case counts: 'b' gives 11, 'B' gives -1, and add then ignores the row.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::uint64_t count_regular_files(const fs::path& dir) {
  std::uint64_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied,
                            ec);
  // An entry that fails to advance ends the listing; it never throws.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Has its own error code, so that an entry whose type cannot be read does not end the loop
    // through ec.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) ++count;
  }
  return count;
}


// The gravest state wins: one quarantined block among five conflicts reports QUARANTINED.
const char* cluster_status(std::uint64_t quarantined, std::uint64_t conflicts,
                           std::uint64_t pending_blocks,
                           std::uint64_t pending_commits) {
  if (quarantined > 0) return "QUARANTINED";
  if (conflicts > 0) return "CONFLICT";
  if (pending_blocks > 0 || pending_commits > 0) return "SYNCING";
  return "DATA_IDENTICAL";
}

}  // namespace

SyncRecordCounts count_sync_records(const std::string& data_dir) {
  SyncRecordCounts counts;
  counts.commits = count_regular_files(commits_dir(data_dir));
  counts.outbox = count_regular_files(outbox_dir(data_dir));
  return counts;
}

void ClusterSnapshot::add(ListingRow row) {
  const std::string& block_id = row.block_id;
  if (block_id.size() < 2) return;
  const int high = hex_digit(block_id[0]);
  const int low = hex_digit(block_id[1]);
  if (high < 0 || low < 0) return;
  // An id starting with "a3" goes to bucket 10 * 16 + 3 = 163. The row is moved only here, since
  // block_id refers into it and the digits are read from there.
  buckets_[static_cast<std::size_t>(high * 16 + low)].push_back(std::move(row));
}

json ClusterSnapshot::build(const SnapshotSources& sources) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Different opening texts keep the data root and the state root apart even if the folder hashes
  // in both were equal.
  std::string root_data("qel-storage-root-data-v1|");
  std::string root_state("qel-storage-root-state-v1|");
  std::uint64_t blocks = 0, conflicts = 0, quarantined = 0, pending = 0;
  std::int64_t bytes = 0;
  json folders = json::array();

  // Runs over the buckets in numeric order, empty ones included, so the root hashes do not depend
  // on the order in which folders were filled. Bucket 163 gives the prefix "a3" back.
  for (std::size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
    std::string prefix{kHex[bucket / 16], kHex[bucket % 16]};
    FolderSummary folder(prefix, std::move(buckets_[bucket]));
    // A moved-from vector has no guaranteed content; clearing it makes the bucket empty.
    buckets_[bucket].clear();
    root_data += prefix + ":" + folder.data_hash() + "\n";
    root_state += prefix + ":" + folder.state_hash() + "\n";
    blocks += folder.blocks_count();
    bytes += folder.bytes_total();
    conflicts += folder.conflicts();
    quarantined += folder.quarantined();
    pending += folder.pending();
    folders.push_back(folder.folder_object());
  }

  const SyncRecordCounts counts = sources.count_records();
  const std::uint64_t pending_commits = counts.outbox;
  // Only the state root covers these totals: nodes with equal folders but different outbox counts
  // share the data root and differ here.
  root_state += std::to_string(pending_commits) + std::to_string(conflicts) +
                std::to_string(quarantined);
  const std::string root_data_hash = sha3_256_hex(root_data);
  const std::string root_state_hash = sha3_256_hex(root_state);
  // The clock reading gives an unchanged store a new snapshot id at another microsecond, while its
  // root hashes stay the same.
  const std::string snapshot_id = sha3_256_hex(
      root_data_hash + root_state_hash + std::to_string(sources.now_us()));

  double block_sync_percent = 100.0;
  if (blocks != 0) {
    // With 200 blocks, 3 conflicts, 5 pending and 2 quarantined, 190 are in sync, which is 95
    // percent. An empty store keeps 100.
    const std::int64_t in_sync = static_cast<std::int64_t>(blocks) -
                                 static_cast<std::int64_t>(conflicts + pending) -
                                 static_cast<std::int64_t>(quarantined);
    block_sync_percent = static_cast<double>(in_sync) * 100.0 /
                         static_cast<double>(blocks);
  }
  // All or nothing: a single pending block in a store that holds bytes gives 0.
  const double byte_sync_percent = (bytes != 0 && pending != 0) ? 0.0 : 100.0;

  json reply{
      {"status", "ok"},
      {"sync_profile", "storage-sync-v1"},
      {"snapshot_id", snapshot_id},
      {"cluster_status",
       cluster_status(quarantined, conflicts, pending, pending_commits)},
      {"root_data_hash", root_data_hash},
      {"root_state_hash", root_state_hash},
      {"blocks_total", blocks},
      {"bytes_total", bytes},
      {"folders_total", folders.size()},
      {"conflicts", conflicts},
      {"quarantined", quarantined},
      {"pending_blocks", pending},
      {"pending_commits", pending_commits},
      {"commits_total", counts.commits},
      {"block_sync_percent", block_sync_percent},
      {"byte_sync_percent", byte_sync_percent},
  };
  reply["inventory_state"] = sources.inventory_state();
  reply["max_lag_us"] = pending_commits == 0 ? 0 : sources.now_us();
  reply["folders"] = std::move(folders);
  return reply;
}

json ClusterSnapshot::of_store(StoreContext& store) {
  ClusterSnapshot snapshot;
  BlockListings(store).for_each("", [&](const BlockManifest& manifest) {
    snapshot.add(listing_row(manifest));
  });
  const std::string data_dir = store.settings().data_dir;
  // The hooks borrow data_dir and the store. That holds because build calls them before this
  // function returns.
  return snapshot.build(SnapshotSources{
      [&] { return count_sync_records(data_dir); },
      [&] { return store.inventory().to_json(); },
      system_now_us});
}

}  // namespace qel::storage
