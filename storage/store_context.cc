/*
 * Keeps what the store's operations share: manifest loads through the cache, and the account of
 * commits whose outcome on disk is still open. after_commit() adds such a commit, a recovery or
 * retry brings in a new outcome, and is_unsettled() is asked before a manifest is loaded or
 * cached, so a block in doubt answers EIO. The outcome, the blocks derived from it, its flags and
 * the held answers are guarded by unsettled_mutex_; file access, the hook and released answers run
 * outside it.
 */
#include "storage/store_context.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <vector>

#include "storage/block_layout.h"
#include "storage/durable_file.h"
#include "storage/inflight_marker.h"
#include "storage/manifest_store.h"
#include "storage/sync_records.h"
#include "telemetry/mutex_lock.h"

namespace qel::storage {

// The later initialisers read settings_ and ops_, not the parameters, which have been moved from
// by then. Both members must therefore be initialised first.
StoreContext::StoreContext(StoreSettings settings, telemetry::MetricsCollector* metrics,
                           FileOps ops)
    : settings_(std::move(settings)),
      metrics_(metrics),
      ops_(std::move(ops)),
      group_commit_(ops_, settings_.group_fsync, settings_.group_fsync_window_ms, metrics),
      manifest_cache_(settings_.manifest_cache_on(), settings_.hash_cache, metrics),
      inventory_(settings_.inventory_on(), settings_.data_dir, metrics, ops_) {
  // Above its own directories the file system is the operator's.
  if (ops_.durable_paths != nullptr) {
    ops_.durable_paths->restart({settings_.data_dir, settings_.blocks_dir});
  }
}

bool StoreContext::apply_seal_test(BlockManifest& manifest, const std::filesystem::path& body_path) {
  // The body is read last, and only for an existing, unsealed block of the meta zone. Once the
  // flag is set, later calls stop at the second test.
  if (!manifest.exists || manifest.meta_chain_sealed || !is_meta_zone_block(manifest.block_id) ||
      !file_ends_with_meta_chain_link(body_path)) {
    return false;
  }
  manifest.meta_chain_sealed = true;
  save_manifest(body_path, manifest, ops_);
  return true;
}

BlockManifest StoreContext::load_block_state(const std::string& block_id,
                                             const std::filesystem::path& body_path,
                                             bool bypass_cache) {
  return load_block_state_checked(block_id, body_path, bypass_cache).manifest;
}

// Starts afresh: answers held for the earlier outcome are dropped without being called. The blocks
// and the flag are taken first, because the move below empties `outcome`.
void StoreContext::set_recovery_outcome(RecoveryOutcome outcome) {
  std::set<std::string> blocks = outcome.blocks();
  const bool every_block = outcome.every_block();
  HeldAnswers dropped;  // destroyed after the lock is let go
  telemetry::MutexLock lock(unsettled_mutex_);
  recovery_outcome_ = std::move(outcome);
  unsettled_blocks_ = std::move(blocks);
  every_block_unsettled_ = every_block;
  given_up_ = false;
  dropped.swap(held_answers_);
}

void StoreContext::give_up_recovery_outcome() {
  HeldAnswers dropped;
  telemetry::MutexLock lock(unsettled_mutex_);
  dropped.swap(held_answers_);
  RecoveryOutcome kept;
  for (auto& [path, left] : recovery_outcome_.records) {
    // Only records that hold back one named block are kept. Their put_back is not copied, so a
    // kept record carries no action to run; is_unsettled() later drops it by looking at the disk.
    if (left.block_id.empty() || left.unreadable || left.block_served) continue;
    RecoveryOutcome::LeftRecord record;
    record.block_id = left.block_id;
    record.cause = left.cause;
    kept.records.emplace(path, std::move(record));
  }
  unsettled_blocks_ = kept.blocks();
  every_block_unsettled_ = false;
  recovery_outcome_ = std::move(kept);
  given_up_ = true;
}

void StoreContext::set_retried_outcome(const RecoveryOutcome& previous, RecoveryOutcome outcome) {
  std::vector<std::function<void()>> settled;
  {
    telemetry::MutexLock lock(unsettled_mutex_);
    // Commits may have been left while the retry ran, and it knows nothing of them. With A in
    // `previous`, A and B here and an empty retried outcome, B is carried over and A counts as
    // settled, so only A's answers are released.
    for (const auto& [path, left] : recovery_outcome_.records) {
      if (previous.records.count(path) == 0) outcome.records.emplace(path, left);
    }
    unsettled_blocks_ = outcome.blocks();
    every_block_unsettled_ = outcome.every_block();
    recovery_outcome_ = std::move(outcome);
    for (auto it = held_answers_.begin(); it != held_answers_.end();) {
      if (recovery_outcome_.records.count(it->first) != 0) {
        ++it;
        continue;
      }
      for (auto& answer : it->second) settled.push_back(std::move(answer));
      it = held_answers_.erase(it);
    }
  }
  // Called without the mutex, so an answer may use this object again.
  for (auto& answer : settled) answer();
}

void StoreContext::answer_once_settled(const std::string& commit_id,
                                       std::function<void()> answer) {
  {
    telemetry::MutexLock lock(unsettled_mutex_);
    const auto record = commit_record_path(settings_.data_dir, commit_id);
    // The test and the queueing share one lock. Otherwise a retry could settle the record in
    // between, and the answer would be queued after its release had passed.
    if (recovery_outcome_.records.count(record) != 0) {
      held_answers_[record].push_back(std::move(answer));
      return;
    }
  }
  answer();
}

bool StoreContext::after_commit(CommitEnd end, const CommitInfo& commit,
                                std::function<bool()> put_back) {
  if (end == CommitEnd::applied) return true;
  const bool stands = commit_stands(end);
  // A change that does not stand must not be served from the cache, whether its undo is finished
  // or still open.
  if (!stands) forget_manifest(commit.block_id);
  if (end == CommitEnd::failed) return false;
  RecoveryOutcome::LeftRecord left;
  left.block_id = commit.block_id;
  left.block_served = stands;
  left.answered_error = !stands;
  left.put_back = std::move(put_back);
  {
    telemetry::MutexLock lock(unsettled_mutex_);
    recovery_outcome_.records[commit_record_path(settings_.data_dir, commit.commit_id)] =
        std::move(left);
    // A change that stands leaves its block readable although its record is still open; only one
    // that does not stand blocks it.
    if (!stands) unsettled_blocks_.insert(commit.block_id);
  }
  // The record is entered before the hook runs, so whatever the hook sets going finds it.
  if (record_left_hook_) record_left_hook_();
  return stands;
}

RecoveryOutcome StoreContext::recovery_outcome() const {
  telemetry::MutexLock lock(unsettled_mutex_);
  return recovery_outcome_;
}

bool StoreContext::every_block_unsettled() const {
  telemetry::MutexLock lock(unsettled_mutex_);
  return every_block_unsettled_;
}

// While recoveries are active the sets in memory decide. After give_up_recovery_outcome() the disk
// does: the markers of the block's records are looked up, and the block is free once none of its
// records is left.
bool StoreContext::is_unsettled(const std::string& block_id) {
  std::vector<std::filesystem::path> records;
  {
    telemetry::MutexLock lock(unsettled_mutex_);
    if (every_block_unsettled_) return true;
    if (unsettled_blocks_.count(block_id) == 0) return false;
    if (!given_up_) return true;
    for (const auto& [path, left] : recovery_outcome_.records) {
      if (left.block_id == block_id) records.push_back(path);
    }
  }
  // Without the lock: refused until a writer settled the block's records,
  // which removes their markers. The disk is looked at outside the mutex
  // every operation's check takes.
  std::vector<std::filesystem::path> settled;
  for (const auto& record : records) {
    const auto marker = inflight_marker_path(settings_.data_dir, record.stem().string());
    const int fd = ops_.open(marker.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
      ops_.close(fd);
    } else if (errno == ENOENT) {
      settled.push_back(record);
    }
  }
  telemetry::MutexLock lock(unsettled_mutex_);
  // A recovery since (the lock taken again) replaced what was given up.
  if (!given_up_) return every_block_unsettled_ || unsettled_blocks_.count(block_id) != 0;
  for (const auto& record : settled) recovery_outcome_.records.erase(record);
  // Recomputed from the records left: a block with two of them, one settled, is still refused.
  unsettled_blocks_ = recovery_outcome_.blocks();
  return unsettled_blocks_.count(block_id) != 0;
}

void StoreContext::cache_manifest(const BlockManifest& manifest,
                                  const std::filesystem::path& body_path) {
  // Forgetting, rather than just not recording, also removes an entry cached before the block
  // became unsettled.
  if (is_unsettled(manifest.block_id)) return forget_manifest(manifest.block_id);
  manifest_cache_.record(manifest, body_path);
}

void StoreContext::cache_manifest(const BlockManifest& manifest,
                                  const std::filesystem::path& body_path, std::uint64_t ticket) {
  if (is_unsettled(manifest.block_id)) return forget_manifest(manifest.block_id);
  manifest_cache_.record(manifest, body_path, ticket);
}

ManifestLoad StoreContext::load_block_state_checked(const std::string& block_id,
                                                    const std::filesystem::path& body_path,
                                                    bool bypass_cache) {
  if (is_unsettled(block_id)) {
    ManifestLoad refused{{}, EIO, body_path, {}};
    // Stays empty when only this block is held back; the text is for a refusal that covers every
    // block.
    refused.refusal = every_block_refusal();
    return refused;
  }
  // Before anything is read: a cache emptied meanwhile (a lock taken or
  // given up) must not get what this read finds.
  const std::uint64_t ticket = manifest_cache_.fill_ticket();
  if (!bypass_cache) {
    if (auto cached = manifest_cache_.lookup(block_id, body_path)) {
      return ManifestLoad{std::move(*cached), 0, {}, {}};
    }
  }
  ManifestLoad load = load_manifest_checked(block_id, body_path, ops_);
  if (load.failed()) return load;
  // Tested before caching, so the cached manifest already has the seal and a cache hit needs no
  // look at the body.
  apply_seal_test(load.manifest, body_path);
  cache_manifest(load.manifest, body_path, ticket);
  return load;
}

std::optional<BlockManifest> StoreContext::load_state_to_change(
    const std::string& block_id, const std::filesystem::path& body_path,
    std::optional<BlockManifest>* recorded) {
  ManifestLoad load = load_block_state_checked(block_id, body_path, false);
  if (!load.failed()) return std::move(load.manifest);
  report_load_failure(block_id, load);
  // `recorded` is filled only when the body was what failed and the manifest had been read, shown
  // by its head hash. A refusal never fills it, and the caller still gets nullopt.
  if (recorded != nullptr && load.refusal.empty() && load.failed_path == body_path &&
      !load.manifest.head_hash.empty()) {
    load.manifest.exists = true;
    *recorded = std::move(load.manifest);
  }
  return std::nullopt;
}

void StoreContext::report_load_failure(const std::string& block_id, const ManifestLoad& load) {
  if (load.refusal.empty()) return report_read_failure(load.failed_path, load.error);
  read_failure_lines_.write("block_store: block " + block_id + " refused: " + load.refusal);
}

std::string StoreContext::every_block_refusal() const {
  static constexpr const char* kProcedure = ": follow the storage_recovery procedure";
  telemetry::MutexLock lock(unsettled_mutex_);
  if (!every_block_unsettled_) return {};
  // A cut walk is reported first, since the records then known may not be all of them.
  if (recovery_outcome_.walk_cut) {
    return std::string("the journal could not be walked; every block answers IO_ERROR until a "
                       "retry walks it") +
           kProcedure;
  }
  std::filesystem::path first;
  std::size_t unreadable = 0;
  for (const auto& [path, left] : recovery_outcome_.records) {
    if (!left.unreadable) continue;
    if (unreadable++ == 0) first = path;
  }
  if (unreadable == 0) return {};
  // Three unreadable records name the first and add " (and 2 more)"; a single one adds nothing.
  const std::string more =
      unreadable > 1 ? " (and " + std::to_string(unreadable - 1) + " more)" : std::string();
  return "commit record " + quoted_path(first) + more +
         " cannot be read; every block answers IO_ERROR until it can" + kProcedure;
}

void StoreContext::report_read_failure(const std::filesystem::path& path,
                                       const std::string& cause) {
  read_failure_lines_.write("block_store: read " + quoted_path(path) + ": " + cause);
}

void StoreContext::report_read_failure(const std::filesystem::path& path, int error) {
  report_read_failure(path, ::strerror(error));
}

}  // namespace qel::storage
