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
// belongs to it and an old record is only marked "aborted_local". A
// replicated mergeable append has no local base (it is merged into whatever
// the block holds): it is finished whenever the body is its complete new
// body and the entries on disk plus its own account for it. Undoing touches
// only what an in-place append wrote: a body it created is removed, an
// existing one cut back to its base.
//
// A record counts as settled only when every file step its settling took
// succeeded. Otherwise it stays, marker and all, the cause goes to standard
// error ("...; left for the next recovery"), and its block is handed to the
// store as unsettled (StoreContext::set_unsettled_blocks): it answers
// IO_ERROR until a later recovery, at the next start or lock take, settles
// it. The node runs no retry of its own.

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/storage_records.h"
#include "storage/store_context.h"

namespace qel::storage {

class JournalRecovery {
 public:
  explicit JournalRecovery(StoreContext& context) : context_(context) {}

  // Recovers the records the markers name (every record, while the stamp
  // is missing) and removes a marker once its record is final (applied with
  // its outbox record or settled replication, or aborted) or absent. A
  // record that cannot be read (an I/O error, not a regular file, not a
  // commit record) keeps its marker and is reported on standard error, one
  // line per record at each recovery; so is a record left as it is because
  // its block's manifest or body exists but cannot be read, or because a
  // step of its settling failed, and its block is then unsettled until the
  // next recovery. None of this throws.
  // Starts a new temporary-file session (durable_file.h). Runs before any
  // mutation is admitted.
  void recover_journal();

  // Removes the temporary files under the blocks directory and in the
  // journal directories this node writes that were not made in the current
  // writer session; safe beside live commits. Walks the whole blocks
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
  // Recovers the record; true when it is now final or absent, false when it
  // still needs recovery or was left as it is.
  bool settle_record(const std::filesystem::path& record_path);
  CommitRecord read_commit_record(const std::filesystem::path& path);
  // One line on standard error.
  void report(const std::string& message) const;
  // Reports a file that could not be read as leaving its record for the
  // next recovery; false.
  bool left(const std::filesystem::path& path, const std::string& cause) const;
  // The same for a step (`step` names it) that failed with errno.
  bool failed(const std::filesystem::path& path, const char* step) const;
  // The SHA3-256 of the body file into `hash` (left empty when the body is
  // gone); false, reported, when it exists but cannot be read.
  bool body_hash(const std::filesystem::path& body_path, std::string& hash) const;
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
  bool replication_settled(const nlohmann::json& record, const std::string& commit_id) const;
  // nullopt for a mergeable commit whose full entry list cannot be rebuilt:
  // such a manifest is never saved with fewer entries than the body holds.
  std::optional<BlockManifest> manifest_from_record(const CommitInfo& commit,
                                     const std::filesystem::path& body_path) const;

  StoreContext& context_;
  // Blocks of the records this recovery left; handed to the store at its end.
  std::set<std::string> unsettled_blocks_;
  // A record that exists could not be read, or a walk was cut short: the
  // block left is unknown, so every block is unsettled.
  bool block_unknown_ = false;
};

}  // namespace qel::storage
