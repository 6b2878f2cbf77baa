#pragma once

// One journalled change of a block body. Every file of the commit is first
// written to a temporary sibling and all their data flushed in one round;
// then the names move in dependent rounds, each flushed before the next:
//   payload chunk + commit record "staged_local" -> body -> manifest
//   -> record "applied_local" -> outbox record (local changes).
// A crash anywhere leaves enough on disk for start-up recovery to finish or
// void the commit, and at worst temporary siblings, which the writer's
// start-up sweep removes. An in-flight marker (inflight_marker.h), durable
// in the data round, names the commit to recovery until its record is final.
//
// The change stands once the applied record is durable, and only then; its
// outbox record is renamed into place only after that, so no peer can pull
// a change that may still be voided. A failure before that is settled at
// once: the old body and manifest go back (kept_body.h; the in-place path
// cuts its body back) and the record is marked "aborted_local", so no later
// commit builds on a change its caller was told failed. When the applied
// record's flush fails, the in-flight marker is noted voided and the record
// voided before the old body goes back, and the body goes back even when
// neither could be written: a restart then finds a noted marker or a voided
// record beside what is left to undo, or the applied record beside the
// state it replaced, and recovery voids each. Only when all three fail and
// the process stops before the store's retry does the applied record stand
// alone beside the new body, as after a change answered ok.
// What cannot be put back or voided is the store's to settle
// (CommitEnd::failed_unsettled). The caller holds the block's mutex; the
// manifest passed is the block's new manifest, complete with hashes.

#include <filesystem>
#include <functional>
#include <string>

#include "storage/file_ops.h"
#include "storage/group_commit.h"
#include "storage/storage_records.h"

namespace qel::storage {

// Journal states of a commit record.
inline constexpr const char* kStagedLocal = "staged_local";
inline constexpr const char* kAppliedLocal = "applied_local";
inline constexpr const char* kAbortedLocal = "aborted_local";

// An append written into the body file itself (the in-place fast path).
struct InPlaceAppend {
  // Runs once the staged record is durable: appends the bytes to the body
  // and returns its open descriptor, unflushed, with `created` set when it
  // made the file. On failure returns -1 having put the body back itself,
  // with `undone` false when even that failed.
  std::function<int(bool& created, bool& undone)> write;
  // After a later step failed: puts the body back, and the manifest when it
  // may already name the new body; closes `fd` unless it is -1. false when
  // it could not (the record then stays staged for recovery).
  std::function<bool(int fd, bool manifest_touched)> undo;
};

// What the commit writes besides its records and manifest. The payload
// chunk (sync/chunks/<commit.body_hash>, written unless a file of that name
// exists) comes from chunk_bytes or else chunk_file. The new body comes from
// exactly one of: body_bytes; a clone or copy of body_file; body_prepared, a
// temporary sibling of the body already written and flushed (gone
// afterwards whatever the outcome); in_place.
struct CommitFiles {
  std::string data_dir;
  std::filesystem::path body_path;
  const Bytes* chunk_bytes = nullptr;
  std::filesystem::path chunk_file;
  const Bytes* body_bytes = nullptr;
  std::filesystem::path body_file;
  std::filesystem::path body_prepared;
  const InPlaceAppend* in_place = nullptr;
  bool outbox_required = true;
};

// How a commit ended.
enum class CommitEnd {
  // Journalled as applied, with its outbox record where one is due.
  applied,
  // Stands, but its journal is not finished: its outbox record could not
  // be written or flushed, or the old body's second names not removed. The
  // store finishes it (the in-flight marker stays for it).
  applied_left,
  // Did not happen: the block is as before.
  failed,
  // Did not happen, but the block may hold the new body, or its record is
  // not yet voided: the store finishes the undo (the in-flight marker stays
  // for it) and refuses the block until then.
  failed_unsettled,
};

// Whether the change stands.
inline bool commit_stands(CommitEnd end) {
  return end == CommitEnd::applied || end == CommitEnd::applied_left;
}

// Commits the change. Sets commit.payload_ref and commit.outbox_required;
// commit.status ends "applied_local" when it stands. Throws
// nlohmann::json::type_error, before any file is written, for text that is
// not valid UTF-8.
CommitEnd commit_change(const CommitFiles& files, CommitInfo& commit, const BlockManifest& manifest,
                   GroupCommit& group, const FileOps& ops = default_file_ops());

// Marks a staged commit "aborted_local" after an attempt that left (or put
// back) the old body. true when the record is durably written; otherwise the record
// may stay staged, and recovery voids a staged record whose body never
// changed.
bool abort_staged_commit(const std::string& data_dir, CommitInfo& commit,
                         const FileOps& ops = default_file_ops());

}  // namespace qel::storage
