#pragma once

// One journalled change of a block body, always in this order:
//   commit record "staged_local" -> body -> manifest -> record "applied_local"
//   -> outbox record (local changes).
// A crash anywhere leaves enough on disk for start-up recovery to finish or
// void the commit. A failure before the body changed marks the record
// "aborted_local" at once, so a stale staged record never outlives its
// attempt. The caller holds the block's mutex; the manifest passed is the
// block's new manifest, complete with hashes. On success the caller updates
// the manifest cache and the inventory; on failure it drops the cache entry.

#include <filesystem>
#include <string>

#include "storage/file_ops.h"
#include "storage/storage_records.h"

namespace qel::storage {

// Journal states of a commit record.
inline constexpr const char* kStagedLocal = "staged_local";
inline constexpr const char* kAppliedLocal = "applied_local";
inline constexpr const char* kAbortedLocal = "aborted_local";

// Replaces the body with `bytes` atomically. commit.status ends
// "applied_local" on success. false at the first failing step.
bool commit_write_body(const std::string& data_dir, const std::filesystem::path& body_path,
                       const Bytes& bytes, CommitInfo& commit, const BlockManifest& manifest,
                       bool outbox_required, const FileOps& ops = default_file_ops());

// Moves a prepared, already flushed temporary file over the body (local
// changes: an outbox record is always written). The temporary file is gone
// afterwards whatever the outcome. false at the first failing step.
bool commit_rename_body(const std::string& data_dir, const std::filesystem::path& body_path,
                        const std::filesystem::path& temp_path, CommitInfo& commit,
                        const BlockManifest& manifest, const FileOps& ops = default_file_ops());

// Marks a staged commit "aborted_local" after an attempt that left the body
// untouched. The result of the record write is ignored: recovery voids a
// staged record whose body never changed.
void abort_staged_commit(const std::string& data_dir, CommitInfo& commit,
                         const FileOps& ops = default_file_ops());

}  // namespace qel::storage
