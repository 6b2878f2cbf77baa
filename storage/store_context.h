#pragma once

// What every block operation of the store shares: the settings, the file
// operations, the per-block mutexes, the manifest cache and the inventory
// record. Operations lock block_mutex(id) first and hold it for their whole
// run; the cache and inventory locks are taken only inside it.
// Built once by the BlockStore and alive as long as it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/block_lock_table.h"
#include "storage/commit_journal.h"
#include "storage/file_ops.h"
#include "storage/group_commit.h"
#include "storage/inventory_state.h"
#include "storage/manifest_cache.h"
#include "storage/manifest_store.h"
#include "storage/recovery_outcome.h"
#include "storage/store_settings.h"
#include "storage/storage_records.h"
#include "telemetry/line_rate_limiter.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {
class MetricsCollector;
}

namespace qel::storage {

class StoreContext {
 public:
  // Lines a second that report files which could not be read.
  static constexpr std::uint32_t kReadFailureLinesPerSecond = 10;

  // metrics may be null and must outlive the context.
  StoreContext(StoreSettings settings, telemetry::MetricsCollector* metrics, FileOps ops);
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;

  const StoreSettings& settings() const { return settings_; }
  const FileOps& ops() const { return ops_; }
  // Where commits flush their rounds (shared across writers with group_fsync).
  GroupCommit& group_commit() { return group_commit_; }
  telemetry::MetricsCollector* metrics() const { return metrics_; }
  ManifestCache& manifest_cache() { return manifest_cache_; }
  InventoryState& inventory() { return inventory_; }
  BlockLockTable& locks() { return locks_; }

  std::shared_ptr<std::mutex> block_mutex(const std::string& block_id) {
    return locks_.mutex_for(block_id);
  }

  // What the last recovery or retry left unsettled (recovery_outcome.h):
  // the blocks of its records may be in a state it did not finish, so every
  // read and change of them answers IO_ERROR until a later recovery or
  // retry settles them; while a record that could not be read is left, or
  // a walk was cut short, no block is served. Replaced whole by each
  // recovery and retry. Any thread.
  void set_recovery_outcome(RecoveryOutcome outcome) EXCLUDES(unsettled_mutex_);
  RecoveryOutcome recovery_outcome() const EXCLUDES(unsettled_mutex_);
  // The same for a retry that began from `previous`: records noted since
  // (after_commit) are kept.
  void set_retried_outcome(const RecoveryOutcome& previous, RecoveryOutcome outcome)
      EXCLUDES(unsettled_mutex_);
  bool is_unsettled(const std::string& block_id) EXCLUDES(unsettled_mutex_);
  // The writer lock is given up: settling is the next writer's work, so
  // only the blocks left unsettled stay refused (a record that could not
  // be read, or a walk cut short, no longer refuses every block), each
  // until its commit's in-flight marker is gone, which a writer removes
  // once it settled the record. The next recovery replaces this.
  void give_up_recovery_outcome() EXCLUDES(unsettled_mutex_);

  // The process stops: walks of the whole store (listings for summaries)
  // end at their next entry. Their answers go nowhere by then. Any thread.
  void stop_walks() { walks_stopped_.store(true); }
  bool walks_stopped() const { return walks_stopped_.load(); }

  // What a commit's end leaves the store (commit_journal.h): a failed one
  // drops the block's cached manifest; one that stands with its journal
  // unfinished, or one that failed with its block not put back, is noted
  // beside what recovery left, and the retry is woken; the latter's block
  // answers IO_ERROR until settled, by `put_back` when given. Returns
  // whether the change stands. Caller holds the block's mutex.
  bool after_commit(CommitEnd end, const CommitInfo& commit,
                    std::function<bool()> put_back = {}) EXCLUDES(unsettled_mutex_);
  // Runs `answer` once the commit's record, which after_commit noted, is
  // settled by a retry (at once when it already is), on the thread that
  // settled it. Dropped uncalled when the writer lock is given up or a
  // recovery replaces what was left: the next writer settles the record
  // from disk, and may find the change standing.
  void answer_once_settled(const std::string& commit_id, std::function<void()> answer)
      EXCLUDES(unsettled_mutex_);
  // Called when after_commit notes a record (the store wakes its retry).
  // Set once, before any operation.
  void set_record_left_hook(std::function<void()> hook) { record_left_hook_ = std::move(hook); }
  bool every_block_unsettled() const EXCLUDES(unsettled_mutex_);

  // The block's manifest, from the cache when fresh (and not bypassed), else
  // from disk (cached only when the cache was not emptied meanwhile); an
  // unsettled block fails with EIO at its body path, with the refusal set
  // while every block is refused. A meta-zone block whose
  // body ends with a META_CHAIN_LINK is sealed (and its manifest saved so).
  // Caller holds the block's mutex.
  BlockManifest load_block_state(const std::string& block_id,
                                 const std::filesystem::path& body_path, bool bypass_cache);
  // The same with what the reads from disk met (manifest_store.h): a load
  // that failed caches nothing, so a passing failure does not outlive it.
  ManifestLoad load_block_state_checked(const std::string& block_id,
                                        const std::filesystem::path& body_path,
                                        bool bypass_cache);

  // The block's state for a change, as load_block_state_checked reads it;
  // nothing when its files exist but cannot be read (reported as
  // report_read_failure does). A change built on a fall-back state would
  // store a wrong generation and head chain. Then, when `recorded` is given
  // and the manifest itself was read (its body was not), it gets the state
  // the manifest records, for the refusal to tell.
  std::optional<BlockManifest> load_state_to_change(const std::string& block_id,
                                                    const std::filesystem::path& body_path,
                                                    std::optional<BlockManifest>* recorded = nullptr);

  // "block_store: read <path>: <cause>" on standard error, at most
  // kReadFailureLinesPerSecond lines a second (the rest counted). Any thread.
  void report_read_failure(const std::filesystem::path& path, const std::string& cause);
  void report_read_failure(const std::filesystem::path& path, int error);
  // The same for a load of `block_id` that failed: a refusal as
  // "block_store: block <id> refused: <refusal>" (it names the commit
  // record, not the block's healthy files), else as report_read_failure.
  void report_load_failure(const std::string& block_id, const ManifestLoad& load);

  // Caches the block's manifest; while the block is unsettled its entry is
  // dropped instead (its files may still change back), and the block is
  // read from disk again once settled. Caller holds the block's mutex.
  void cache_manifest(const BlockManifest& manifest, const std::filesystem::path& body_path)
      EXCLUDES(unsettled_mutex_);
  // The same for what a read found: `ticket` is fill_ticket() from before
  // the read began.
  void cache_manifest(const BlockManifest& manifest, const std::filesystem::path& body_path,
                      std::uint64_t ticket) EXCLUDES(unsettled_mutex_);
  // After a failed commit: the files may be anything between old and new,
  // so the next operation must read them again.
  void forget_manifest(const std::string& block_id) { manifest_cache_.erase(block_id); }

  void update_inventory_state(const CommitInfo& commit) { inventory_.update(commit); }

  // Seals a loaded manifest when its body ends with a META_CHAIN_LINK (meta
  // zone only) and saves it. Returns true when it sealed.
  bool apply_seal_test(BlockManifest& manifest, const std::filesystem::path& body_path);

 private:
  std::atomic<bool> walks_stopped_{false};
  // While every block is refused: why, naming the first commit record that
  // cannot be read (or the walk cut short) and the procedure to follow;
  // empty otherwise.
  std::string every_block_refusal() const EXCLUDES(unsettled_mutex_);

  const StoreSettings settings_;
  telemetry::MetricsCollector* const metrics_;
  const FileOps ops_;
  GroupCommit group_commit_;
  BlockLockTable locks_;
  ManifestCache manifest_cache_;
  InventoryState inventory_;
  mutable telemetry::Mutex unsettled_mutex_;
  RecoveryOutcome recovery_outcome_ GUARDED_BY(unsettled_mutex_);
  // Derived from recovery_outcome_, for the check every operation makes.
  std::set<std::string> unsettled_blocks_ GUARDED_BY(unsettled_mutex_);
  bool every_block_unsettled_ GUARDED_BY(unsettled_mutex_) = false;
  // Set by give_up_recovery_outcome, cleared by the next recovery.
  bool given_up_ GUARDED_BY(unsettled_mutex_) = false;
  // answer_once_settled's, by record path.
  using HeldAnswers = std::map<std::filesystem::path, std::vector<std::function<void()>>>;
  HeldAnswers held_answers_
      GUARDED_BY(unsettled_mutex_);
  std::function<void()> record_left_hook_;
  telemetry::LineRateLimiter read_failure_lines_{"block_store read", kReadFailureLinesPerSecond};
};

// The answer of a change that did not stand (`failure`, IO_ERROR), naming
// the commit whose undo the store still owes when `end` left it to the store.
template <typename Result>
Result failed_change(CommitEnd end, const CommitInfo& commit, Result failure) {
  if (end == CommitEnd::failed_unsettled) failure.settling_commit_id = commit.commit_id;
  return failure;
}

}  // namespace qel::storage
