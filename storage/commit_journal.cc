#include "storage/commit_journal.h"

#include <string.h>

#include <iostream>

#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/sync_records.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {


// The steps after the body: manifest, applied record, outbox record.
bool finish_commit(const std::string& data_dir, const fs::path& body_path, CommitInfo& commit,
                   const BlockManifest& manifest, const FileOps& ops) {
  if (!save_manifest(body_path, manifest, ops)) return false;
  commit.status = kAppliedLocal;
  if (!write_commit_record(data_dir, commit, ops)) return false;
  if (commit.outbox_required) return write_outbox_record(data_dir, commit, ops);
  return true;
}

}  // namespace

void abort_staged_commit(const std::string& data_dir, CommitInfo& commit, const FileOps& ops) {
  commit.status = kAbortedLocal;
  write_commit_record(data_dir, commit, ops);
}

bool commit_write_body(const std::string& data_dir, const fs::path& body_path, const Bytes& bytes,
                       CommitInfo& commit, const BlockManifest& manifest, bool outbox_required,
                       const FileOps& ops) {
  commit.status = kStagedLocal;
  commit.outbox_required = outbox_required;
  // The staged record must be durable before the body changes: recovery
  // learns of an interrupted commit only from it.
  if (!write_commit_record(data_dir, commit, ops)) return false;
  ReplaceOutcome body = atomic_replace_file(body_path, bytes, ops);
  if (!body.ok) {
    if (!body.target_changed) abort_staged_commit(data_dir, commit, ops);
    return false;
  }
  return finish_commit(data_dir, body_path, commit, manifest, ops);
}

bool commit_rename_body(const std::string& data_dir, const fs::path& body_path,
                        const fs::path& temp_path, CommitInfo& commit,
                        const BlockManifest& manifest, const FileOps& ops) {
  commit.status = kStagedLocal;
  commit.outbox_required = true;
  if (!write_commit_record(data_dir, commit, ops)) {
    ops.unlink(temp_path.c_str());
    return false;
  }
  if (ops.rename(temp_path.c_str(), body_path.c_str()) != 0) {
    int err = errno;
    ops.unlink(temp_path.c_str());
    std::cerr << "block_store: rename " << quoted_path(temp_path) << " -> "
              << quoted_path(body_path) << ": " << ::strerror(err) << std::endl;
    abort_staged_commit(data_dir, commit, ops);
    return false;
  }
  // The rename counts only once its directory is on disk.
  if (!fsync_parent_directory(body_path, ops)) return false;
  return finish_commit(data_dir, body_path, commit, manifest, ops);
}

}  // namespace qel::storage
