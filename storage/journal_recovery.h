#pragma once

// Repair of what interrupted commits left behind, run by the process that
// holds the writer lock before it admits a mutation: staged commit records
// (finished when the body is the commit's complete new body, voided
// otherwise), manifests missing after an applied commit, and outbox records
// missing for local commits whose replication is not settled. Only the
// records named by in-flight markers are read; a data directory without the
// journal pass stamp gets a full pass over the journal at every recovery
// until one pass has read and settled every record, which writes the stamp.
// Leftover temporary files are removed by a separate sweep that may run
// beside live commits.
//
// A staged record touches the body only while the block's manifest still
// describes that commit's base: once a later commit has completed, the body
// belongs to it and an old record is only marked "aborted_local", and the
// old body kept beside it is never put back over it. An applied record
// still in flight stands unless its marker is noted voided or the block
// holds the state before it (the manifest it replaced: a lower generation,
// or a mergeable set without its entry): its commit failed at the applied
// record's flush and was being undone, so it is voided and the undo
// finished. An empty marker, the only kind older versions wrote, reads as
// before: beside the commit's manifest the change stands. So is an aborted record
// still in flight, whose undo may have been cut short. A
// replicated mergeable append has no local base (it is merged into whatever
// the block holds): it is finished whenever the body is its complete new
// body and the entries on disk plus its own account for it. Undoing touches
// only what an in-place append wrote: a body it created is removed, an
// existing one cut back to its base.
//
// A record counts as settled only when every file step its settling took
// succeeded. Otherwise it stays, marker and all, the cause goes to standard
// error ("...; left for the next recovery"), and its block is handed to the
// store as unsettled (StoreContext::set_recovery_outcome): it answers
// IO_ERROR until a later recovery, or a retry of the records left (which
// the store runs on its own, recovery_retry.h), settles it.

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/recovery_outcome.h"
#include "storage/storage_records.h"
#include "storage/store_context.h"
#include "storage/sync_records.h"

namespace qel::storage {

class JournalRecovery {
 public:
  explicit JournalRecovery(StoreContext& context) : context_(context) {}

  // Recovers the records the markers name (every record, while the stamp
  // is missing) and removes a marker once its record is final (applied with
  // its outbox record or settled replication, or aborted) or absent. A
  // record that cannot be used (an I/O error, not a regular file, not a
  // commit record of its name) keeps its marker, is reported on standard
  // error, one line per record at each recovery, and refuses every block
  // while it is left; so is a record left as it is because
  // its block's manifest or body exists but cannot be read, or because a
  // step of its settling failed, and its block is then unsettled until the
  // next recovery. None of this throws.
  // Starts a new temporary-file session (durable_file.h). Runs before any
  // mutation is admitted.
  void recover_journal();

  // Settles again the records the last recovery or retry left (the whole
  // walk again when one was cut short), beside live operations: each under
  // its block's mutex, read again there. Removes the marker of each record
  // it settles, and writes the journal pass stamp once the last record of
  // an unfinished pass is settled. A record's lines go to standard error
  // only when its cause differs from the last attempt's; a record settled
  // now gets one line saying so. Does nothing when nothing was left. Runs
  // only in the process holding the writer lock, and never beside
  // recover_journal.
  void retry_left_records();

  // Removes the temporary files under the blocks directory and in the
  // journal directories this node writes that were not made in the current
  // writer session, and the old bodies' second names (kept_body.h) of
  // commits no longer in flight (a power cut may keep them after their
  // commit's marker is gone); safe beside live commits. Walks the whole blocks
  // directory: run off the start-up path. Ends early once `stop` is set.
  void remove_temporary_files(const std::atomic<bool>& stop);

 private:
  // A commit record as recovery reads it: absent, unreadable (no object;
  // reported), or its object and commit.
  struct CommitRecord {
    bool absent = false;
    std::optional<nlohmann::json> object;
    CommitInfo info;
  };

  void recover_marked_records();
  // Removes `path` when it is a second name of an old body whose commit has
  // no in-flight marker (checked under the block's mutex).
  void remove_if_kept_for_nothing(const std::filesystem::path& path);
  // The pass over every record of a data directory without the stamp;
  // writes the stamp only when every record was read and settled.
  void recover_every_record();
  // Unlinks one marker (reporting a failure; the marker then names a final
  // record, which the next recovery reads again), or every marker.
  void remove_marker(const std::filesystem::path& marker);
  void remove_every_marker();
  // Creates the empty stamp file and flushes its directory; false on any
  // failure (errno set).
  bool write_journal_pass_stamp();
  // The marker directory and the stamp; a failure is reported.
  void write_journal_pass_stamp_or_report();
  // Recovers the record; true when it is now final or absent, false when it
  // still needs recovery or was left as it is.
  // The same, noting a record it leaves in outcome_ and writing its lines
  // (see retry_left_records).
  bool settle_record(const std::filesystem::path& record_path);
  bool settle_record_files(const std::filesystem::path& record_path);
  void note_record(const std::filesystem::path& record_path, bool settled);
  // Flushes what a settled record's block and journal hold: the body, its
  // folder, the commits folder and the outbox folder. false, reported, when
  // one could not be flushed (the record is then left).
  bool flush_settled(const CommitInfo& commit);
  // Settles the records the markers name, or every record while the stamp
  // is missing.
  void recover_records();
  // The record at `path`; one that cannot be used, whatever the cause, is
  // reported and marks the record being settled as unreadable.
  CommitRecord read_commit_record(const std::filesystem::path& path);
  // Whether the commit read from `path` is a record this store can settle:
  // it carries the id its file is named for and a valid block id.
  bool is_commit_record_of(const CommitInfo& commit, const std::filesystem::path& path) const;
  // One line on standard error; while a record is being settled, kept for
  // note_record instead.
  void report(const std::string& message);
  // A line about the walk or the pass, not about one record: written at a
  // recovery, and at a retry only when the last attempt did not meet it.
  void report_once(const std::string& message, bool met_before);
  // Reports a file that could not be read as leaving its record for the
  // next recovery; false.
  bool left(const std::filesystem::path& path, const std::string& cause);
  // The same for a step (`step` names it) that failed with errno.
  bool failed(const std::filesystem::path& path, const char* step);
  // The SHA3-256 of the body file into `hash` (left empty when the body is
  // gone); false, reported, when it exists but cannot be read.
  bool body_hash(const std::filesystem::path& body_path, std::string& hash);
  // The record still needs recovery at the next start: staged, or applied
  // without its due outbox record.
  bool needs_recovery(const nlohmann::json& record, const CommitInfo& commit) const;
  // false when the record was left as it is: a file it depends on exists
  // but could not be read (an I/O error, no descriptor left...), so what it
  // says about the block is unknown.
  bool recover_record(const nlohmann::json& record, const CommitInfo& commit);
  bool recover_staged(CommitInfo& commit, const std::filesystem::path& body_path,
                      bool rewrite_outbox);
  bool recover_applied(const CommitInfo& commit, const std::filesystem::path& body_path,
                       bool rewrite_outbox);
  // Voids the record and finishes its undo (a voided commit's undo may be
  // unfinished): the old body back unless a later commit owns the block,
  // the old body's second names gone, and no outbox record.
  bool void_record(CommitInfo& commit, const std::filesystem::path& body_path);
  // Puts back the old body and manifest kept beside a commit being voided;
  // when a later commit owns the block (its manifest describes the body),
  // only the second names go. An empty kept body stands for no body unless
  // a manifest said the block existed.
  bool put_back_kept(const CommitInfo& commit, const std::filesystem::path& body_path);
  // Undoes an append written in place in a body of `size` bytes: the old
  // manifest back when it names the commit, the body cut back or removed.
  bool undo_in_place(const CommitInfo& commit, const std::filesystem::path& body_path,
                     bool manifest_written, bool manifest_absent, std::uint64_t size);
  // Whose state the block's manifest (as `read`) holds: the commit's, the
  // one before it, or a later commit's, which holds the commit's change.
  enum class ManifestOf { commit, before, later };
  ManifestOf manifest_of(const CommitInfo& commit, const std::filesystem::path& body_path,
                         const JsonObjectRead& read) const;
  // Whether an applied record still in flight stands: not when the block
  // holds the state before it (or no manifest beside the old body kept).
  bool applied_stands(const CommitInfo& commit, const std::filesystem::path& body_path,
                      bool& stands);
  bool replication_settled(const nlohmann::json& record, const std::string& commit_id) const;
  // nullopt for a mergeable commit whose full entry list cannot be rebuilt:
  // such a manifest is never saved with fewer entries than the body holds.
  std::optional<BlockManifest> manifest_from_record(const CommitInfo& commit,
                                     const std::filesystem::path& body_path) const;

  StoreContext& context_;
  // What this recovery leaves; handed to the store at its end.
  RecoveryOutcome outcome_;
  // At a retry: what the attempt before it left. Null at a recovery.
  const RecoveryOutcome* previous_ = nullptr;
  // Live operations may run beside it: each record is settled under its
  // block's mutex.
  bool live_ = false;
  // At a retry: what the attempt before left of the record being settled.
  const RecoveryOutcome::LeftRecord* before_ = nullptr;
  // The record being settled: its block, whether its file could not be
  // read, and the lines its settling reported.
  bool in_record_ = false;
  std::string record_block_;
  bool record_unreadable_ = false;
  std::vector<std::string> record_lines_;
};

}  // namespace qel::storage
