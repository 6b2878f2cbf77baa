#include "storage/commit_journal.h"

#include <errno.h>
#include <string.h>

#include <deque>
#include <system_error>
#include <vector>

#include "storage/block_layout.h"
#include "storage/durable_file.h"
#include "storage/inflight_marker.h"
#include "storage/kept_body.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

// The temporary siblings of one commit: written first, renamed later.
// Whatever is not renamed when this goes away is closed and removed.
class PendingFiles {
 public:
  struct File {
    fs::path target;
    fs::path temp;
    int fd = -1;  // open until its data is flushed
    bool renamed = false;
  };

  explicit PendingFiles(const FileOps& ops) : ops_(ops) {}
  ~PendingFiles() {
    for (auto& file : files_) {
      if (file.fd >= 0) ops_.close(file.fd);
      if (!file.renamed) ops_.unlink(file.temp.c_str());
    }
  }
  PendingFiles(const PendingFiles&) = delete;
  PendingFiles& operator=(const PendingFiles&) = delete;

  // nullptr when the temporary file could not be written.
  File* write(const fs::path& target, const Bytes& bytes) {
    File& file = add(target, temp_sibling_path(target));
    file.fd = write_unflushed_file(file.temp, bytes, ops_);
    return file.fd >= 0 ? &file : nullptr;
  }
  File* copy(const fs::path& target, const fs::path& source) {
    File& file = add(target, temp_sibling_path(target));
    file.fd = write_unflushed_copy(source, file.temp, ops_);
    return file.fd >= 0 ? &file : nullptr;
  }
  // A temporary sibling written and flushed by the caller.
  File* adopt(const fs::path& target, const fs::path& temp) { return &add(target, temp); }

  // Flushes the data of every file written here, and `extra`, in one round,
  // then closes the files. false when any flush or close failed.
  bool flush_data(GroupCommit& group, std::vector<FlushTarget> extra) {
    std::vector<FlushTarget> targets = std::move(extra);
    for (const auto& file : files_) {
      if (file.fd >= 0) targets.push_back(FlushTarget::file(file.fd));
    }
    bool ok = true;
    for (int error : group.flush(targets)) ok = ok && error == 0;
    for (auto& file : files_) {
      if (file.fd < 0) continue;
      ok = ops_.close(file.fd) == 0 && ok;
      file.fd = -1;
    }
    return ok;
  }

  bool rename(File& file) {
    if (ops_.rename(file.temp.c_str(), file.target.c_str()) != 0) {
      int err = errno;
      telemetry::write_capped_stderr_line("block_store: rename",
                                          "block_store: rename " + quoted_path(file.temp) + " -> " +
                                   quoted_path(file.target) + ": " + ::strerror(err));
      return false;
    }
    file.renamed = true;
    return true;
  }

 private:
  File& add(const fs::path& target, const fs::path& temp) {
    files_.push_back(File{target, temp, -1, false});
    return files_.back();
  }

  const FileOps& ops_;
  std::deque<File> files_;  // stable addresses
};

bool flushed(GroupCommit& group, const std::vector<FlushTarget>& targets) {
  for (int error : group.flush(targets)) {
    if (error != 0) return false;
  }
  return true;
}

bool made_directory(const fs::path& dir, const FileOps& ops) {
  if (make_directories(dir, ops)) return true;
  telemetry::write_capped_stderr_line("block_store: mkdir", "block_store: mkdir " + quoted_path(dir) + ": " +
                               std::error_code(errno, std::generic_category()).message());
  return false;
}

}  // namespace

bool abort_staged_commit(const std::string& data_dir, CommitInfo& commit, const FileOps& ops) {
  commit.status = kAbortedLocal;
  return write_commit_record(data_dir, commit, ops);
}

CommitEnd commit_change(const CommitFiles& request, CommitInfo& commit,
                        const BlockManifest& manifest, GroupCommit& group, const FileOps& ops) {
  const std::string& data_dir = request.data_dir;
  const fs::path& body_path = request.body_path;
  PendingFiles files(ops);
  PendingFiles::File* body =
      request.body_prepared.empty() ? nullptr : files.adopt(body_path, request.body_prepared);
  const fs::path record_path = commit_record_path(data_dir, commit.commit_id);
  const fs::path outbox_path = outbox_record_path(data_dir, commit.commit_id);
  const fs::path chunk_path = chunks_dir(data_dir) / commit.body_hash;
  if (record_path.empty() || !is_valid_commit_id(commit.body_hash)) return CommitEnd::failed;
  commit.payload_ref = "sync/chunks/" + commit.body_hash;
  commit.outbox_required = request.outbox_required;
  // Declared before the lambdas that settle it; removed on the way out
  // unless the record may be left staged.
  InflightMarker marker(data_dir, commit.commit_id, ops);
  KeptBody kept(body_path, commit.commit_id, ops);
  // The old body is (again) in place: the record is voided. Until it is,
  // and the old body's second names are gone, the store settles it.
  auto aborted = [&] {
    if (!abort_staged_commit(data_dir, commit, ops) || !kept.drop()) {
      return CommitEnd::failed_unsettled;
    }
    marker.settled();
    return CommitEnd::failed;
  };
  auto undo = [&](int fd, bool manifest_is_new) {
    return request.in_place != nullptr ? request.in_place->undo(fd, manifest_is_new)
                                       : kept.put_back(kept.had_body(), manifest_is_new);
  };
  // Once the new body may be in place: the old one goes back, else the
  // record stays staged for the store to settle.
  auto put_back = [&](int fd, bool manifest_is_new) {
    return undo(fd, manifest_is_new) ? aborted() : CommitEnd::failed_unsettled;
  };
  // Once the applied record may be on disk: the marker is noted and the
  // record voided first, so that no restart reads it beside the new body as
  // a change that stands; the old body goes back even when neither could be
  // written (recovery then reads the applied record beside the old manifest,
  // and voids it). Any one of the three reaching the disk is enough.
  auto void_applied = [&] {
    marker.note_voided();
    const bool voided = abort_staged_commit(data_dir, commit, ops);
    const bool undone = undo(-1, true);
    if (!voided || !undone || !kept.drop()) return CommitEnd::failed_unsettled;
    marker.settled();
    return CommitEnd::failed;
  };

  // Every text before any file: one that cannot be serialised throws here.
  commit.status = kAppliedLocal;
  const Bytes applied_text = json_file_bytes(commit_to_json(commit));
  const Bytes outbox_text = json_file_bytes(outbox_record_json(commit));
  commit.status = kStagedLocal;
  const Bytes staged_text = json_file_bytes(commit_to_json(commit));
  const Bytes manifest_text = json_file_bytes(manifest_to_json(manifest));

  for (const fs::path& dir : {chunks_dir(data_dir), commits_dir(data_dir), inflight_dir(data_dir),
                              body_path.parent_path()}) {
    if (!made_directory(dir, ops)) return CommitEnd::failed;
  }
  if (request.outbox_required && !made_directory(outbox_dir(data_dir), ops)) {
    return CommitEnd::failed;
  }

  // 1. Every file goes to its temporary sibling and all their data is
  // flushed in one round: each must be on disk before a name points at it,
  // and nothing orders them among themselves. The in-flight marker's entry
  // is flushed in the same round, so it is durable before the staged record.
  if (!marker.create()) return CommitEnd::failed;
  std::error_code ec;
  const bool chunk_stored = fs::exists(chunk_path, ec) && !ec;
  PendingFiles::File* chunk = nullptr;
  if (!chunk_stored) {
    chunk = request.chunk_bytes != nullptr ? files.write(chunk_path, *request.chunk_bytes)
                                           : files.copy(chunk_path, request.chunk_file);
    if (chunk == nullptr) return CommitEnd::failed;
  }
  PendingFiles::File* staged = files.write(record_path, staged_text);
  if (request.body_bytes != nullptr) body = files.write(body_path, *request.body_bytes);
  if (!request.body_file.empty()) body = files.copy(body_path, request.body_file);
  PendingFiles::File* manifest_file = files.write(manifest_path(body_path), manifest_text);
  PendingFiles::File* applied = files.write(record_path, applied_text);
  PendingFiles::File* outbox =
      request.outbox_required ? files.write(outbox_path, outbox_text) : nullptr;
  if (staged == nullptr || (body == nullptr && request.in_place == nullptr) ||
      manifest_file == nullptr || applied == nullptr ||
      (request.outbox_required && outbox == nullptr)) {
    return CommitEnd::failed;
  }
  if (!files.flush_data(group, {marker.flush_target()})) return CommitEnd::failed;

  // 2. The chunk and the staged record. Recovery learns of an interrupted
  // commit only from the record, so it is durable before the body changes,
  // and so is the chunk it names.
  // A rename that reports failure may still have taken effect (network and
  // FUSE file systems do this): from the staged record on, each is undone
  // as if it had.
  if (chunk != nullptr && !files.rename(*chunk)) return CommitEnd::failed;
  const bool staged_renamed = files.rename(*staged);
  marker.staged();
  if (!staged_renamed) return aborted();
  // A chunk found stored is flushed too unless this run flushed it: the
  // change that renamed it may have failed before its flush.
  std::vector<FlushTarget> round{FlushTarget::directory_of(record_path)};
  if (chunk != nullptr || !known_durable(chunk_path, ops)) {
    round.push_back(FlushTarget::directory_of(chunk_path));
  }
  if (!flushed(group, round)) return aborted();
  note_durable(chunk_path, ops);

  // 3. The body. From its change on, a failure puts the old body back. The
  // old body (an append in place: its manifest) keeps second names until the
  // change stands.
  if (request.in_place != nullptr) {
    if (!kept.keep(false)) return aborted();
    bool created = false, undone = true;
    int fd = request.in_place->write(created, undone);
    if (fd < 0) return undone ? aborted() : CommitEnd::failed_unsettled;
    round = {FlushTarget::file(fd)};
    if (created) round.push_back(FlushTarget::directory_of(body_path));
    if (!flushed(group, round)) return put_back(fd, false);
    if (ops.close(fd) != 0) return put_back(-1, false);
  } else {
    if (!kept.keep()) return aborted();
    if (!files.rename(*body)) return put_back(-1, false);
    if (!flushed(group, {FlushTarget::directory_of(body_path)})) return put_back(-1, false);
  }

  // 4. The manifest names the new body only once the body is durable.
  if (!files.rename(*manifest_file)) return put_back(-1, true);
  if (!flushed(group, {FlushTarget::directory_of(manifest_file->target)})) {
    return put_back(-1, true);
  }

  // 5. The applied record over the staged one: the change stands once it is
  // durable. Only then is it announced: the outbox record follows in a
  // round of its own, so no peer can pull a change that may still be voided.
  if (!files.rename(*applied)) return void_applied();
  if (!flushed(group, {FlushTarget::directory_of(record_path)})) return void_applied();
  commit.status = kAppliedLocal;
  const bool announced =
      outbox == nullptr ||
      (files.rename(*outbox) && flushed(group, {FlushTarget::directory_of(outbox_path)}));
  const bool dropped = kept.drop();
  // The store writes a missing outbox record later (the marker stays for it).
  if (!dropped || !announced) return CommitEnd::applied_left;
  marker.settled();
  return CommitEnd::applied;
}

}  // namespace qel::storage
