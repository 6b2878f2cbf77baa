#include "storage/append_fast_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "storage/block_layout.h"
#include "storage/commit_journal.h"
#include "storage/sync_records.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/kept_body.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;

int flush(int fd, const FileOps& ops) {
  return ops.fsync(fd);
}

// The body size the manifest file records: load_block_state reports the
// body's own length, which would hide a tail left by an earlier failure.
// `size` is nullopt when the block has no manifest file; `error` is the
// errno of a manifest that exists but cannot be read.
struct RecordedSize {
  std::optional<std::uint64_t> size;
  int error = 0;
};
RecordedSize recorded_body_size(const fs::path& body_path, std::uint64_t fallback,
                                const FileOps& ops) {
  RecordedSize recorded;
  JsonObjectRead read = read_json_object(manifest_path(body_path), ops);
  if (read.absent()) return recorded;
  if (read.error != 0) {
    recorded.error = read.error;
    return recorded;
  }
  recorded.size = read.object ? json_u64_field(*read.object, "size_bytes", fallback) : fallback;
  return recorded;
}

bool file_size_of(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Puts an in-place append's body back to the `m` it extended (a body it
// created is removed), and the manifest when it may name the new body;
// closes `fd` unless it is -1. false when a step failed.
bool cut_back(const FileOps& ops, const BlockManifest& m, const fs::path& body,
              const std::string& commit_id, const std::optional<std::uint64_t>& recorded,
              int fd, bool manifest_touched) {
  const std::uint64_t recorded_size = recorded.value_or(m.size_bytes);
  // The old manifest goes back by the rename of its kept name, never by a
  // rewrite: a power cut then leaves either the old manifest or the kept
  // name beside the commit's, never the commit's alone.
  if (manifest_touched && !KeptBody(body, commit_id, ops).put_back_manifest(true)) {
    if (fd >= 0) ops.close(fd);
    return false;
  }
  if (!m.exists) {
    // The body file is this append's own: the block goes back to absent.
    if (fd >= 0) ops.close(fd);
    const bool removed = ops.unlink(body.c_str()) == 0 || errno == ENOENT;
    return removed && fsync_parent_directory(body, ops);
  }
  if (fd < 0) fd = ops.open(body.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  std::uint64_t size = 0;
  bool ok = file_size_of(fd, size);
  if (ok && size > recorded_size) ok = ftruncate_retry(fd, recorded_size, ops) == 0;
  // Flushed also when the size already matches: a cut that reported
  // failure may have been made, and not yet be durable.
  ok = ok && flush(fd, ops) == 0;
  ok = ops.close(fd) == 0 && ok;
  return ok;
}

}  // namespace

CommitInfo AppendFastPath::linear_commit(std::uint64_t new_size,
                                         const std::string& physical_hash,
                                         const std::string& content_hash) const {
  CommitInfo commit = request_.base_commit(request_.current.size_bytes);
  commit.consistency_mode = kLinearMode;
  commit.new_head_hash = physical_hash;
  commit.physical_body_hash = physical_hash;
  commit.content_hash = content_hash;
  commit.merkle_root = content_hash;
  commit.new_size = new_size;
  commit.commit_id = compute_commit_id(commit);
  commit.state_hash = linear_state_hash(request_.block_id, content_hash, new_size,
                                        commit.generation, commit.commit_id);
  return commit;
}

BlockManifest AppendFastPath::linear_manifest(const CommitInfo& commit) const {
  BlockManifest manifest = AppendRequest::base_manifest(commit);
  manifest.consistency_mode = kLinearMode;
  manifest.head_hash = commit.new_head_hash;
  manifest.physical_body_hash = commit.physical_body_hash;
  manifest.content_hash = commit.content_hash;
  manifest.merkle_root = commit.merkle_root;
  manifest.state_hash = commit.state_hash;
  manifest.size_bytes = commit.new_size;
  manifest.last_commit_id = commit.commit_id;
  return manifest;
}

std::optional<AppendResult> AppendFastPath::in_place() const {
  const BlockManifest& m = request_.current;
  const Bytes& bytes = *request_.bytes;
  const fs::path& body = request_.body_path;
  const FileOps& ops = store_.ops();

  const LinearHashes hashes = m.exists ? linear_file_hashes(body, bytes) : linear_hashes(bytes);
  const std::string& physical = hashes.physical;
  const std::string& content = hashes.content;
  if (physical.empty() || content.empty()) return std::nullopt;

  // Undoing needs to know what the manifest file holds: without it the
  // append writes nothing.
  const RecordedSize manifest = recorded_body_size(body, m.size_bytes, ops);
  if (manifest.error != 0) {
    store_.report_read_failure(manifest_path(body), manifest.error);
    return AppendRequest::refusal(ErrorCode::IO_ERROR, m);
  }
  const std::optional<std::uint64_t>& recorded = manifest.size;
  CommitInfo commit = linear_commit(m.size_bytes + bytes.size(), physical, content);
  InPlaceAppend append;
  append.write = [&](bool& created, bool& undone) {
    const std::uint64_t base_size = recorded.value_or(m.size_bytes);
    std::error_code ec;
    created = !fs::exists(body, ec);
    int fd = ops.open(body.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    if (fd < 0) {
      // An open that reports failure may still have made the file.
      undone = !created || undo_in_place(-1, commit.commit_id, recorded, false);
      return -1;
    }
    std::uint64_t size = 0;
    // A body longer than its manifest records is cut back to the record.
    bool ok = file_size_of(fd, size) && size == base_size && base_size == m.size_bytes;
    for (std::uint64_t written = 0; ok && written < bytes.size();) {
      const ssize_t n = ops.pwrite(fd, bytes.data() + written, bytes.size() - written,
                                   static_cast<off_t>(base_size + written));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) written += static_cast<std::uint64_t>(n);
    }
    if (ok) return fd;
    undone = undo_in_place(fd, commit.commit_id, recorded, false);
    return -1;
  };
  append.undo = [&](int fd, bool manifest_touched) {
    return undo_in_place(fd, commit.commit_id, recorded, manifest_touched);
  };

  CommitFiles files;
  files.data_dir = store_.settings().data_dir;
  files.body_path = body;
  files.chunk_bytes = &bytes;
  files.in_place = &append;
  BlockManifest next = linear_manifest(commit);
  const CommitEnd end = commit_change(files, commit, next, store_.group_commit(), ops);
  // Left for the store, the append is undone as here, never finished.
  std::function<bool()> put_back;
  if (end == CommitEnd::failed_unsettled) {
    put_back = [ops, m, body, recorded, data_dir = files.data_dir, commit]() mutable {
      return cut_back(ops, m, body, commit.commit_id, recorded, -1, true) &&
             abort_staged_commit(data_dir, commit, ops) &&
             KeptBody(body, commit.commit_id, ops).drop();
    };
  }
  if (!store_.after_commit(end, commit, std::move(put_back))) {
    return failed_change(end, commit, AppendRequest::refusal(ErrorCode::IO_ERROR, m));
  }
  return request_.finish(std::move(commit), std::move(next), m.size_bytes);
}

bool AppendFastPath::undo_in_place(int fd, const std::string& commit_id,
                                   const std::optional<std::uint64_t>& recorded,
                                   bool manifest_touched) const {
  return cut_back(store_.ops(), request_.current, request_.body_path, commit_id, recorded, fd,
                  manifest_touched);
}

PreparedAppend AppendFastPath::prepare_temp_copy() const {
  PreparedAppend prepared;
  const BlockManifest& m = request_.current;
  const Bytes& bytes = *request_.bytes;
  const fs::path& body = request_.body_path;
  const FileOps& ops = store_.ops();

  if (!make_directories(body.parent_path(), ops)) return prepared;
  std::error_code ec;
  const auto status = fs::status(body, ec);
  if (ec && status.type() != fs::file_type::not_found) return prepared;
  const fs::path temp = temp_sibling_path(body);
  auto discard = [&] {
    ops.unlink(temp.c_str());
    return prepared;
  };
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(body, ec);
    if (ec || size != m.size_bytes) return prepared;
    if (!clone_or_copy_file(body, temp, ops)) return prepared;
  } else if (m.size_bytes != 0) {
    return prepared;
  }

  // O_CREAT starts an empty copy when there was no body.
  const int fd = ops.open(temp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return discard();
  const bool written = write_all(fd, bytes.data(), bytes.size(), ops) && flush(fd, ops) == 0;
  if (ops.close(fd) != 0 || !written) return discard();

  const auto size = fs::file_size(temp, ec);
  if (ec || size != m.size_bytes + bytes.size()) return discard();
  LinearHashes hashes = linear_file_hashes(temp);
  prepared.physical_body_hash = std::move(hashes.physical);
  prepared.content_hash = std::move(hashes.content);
  if (prepared.physical_body_hash.empty() || prepared.content_hash.empty()) {
    return discard();
  }
  prepared.temp_path = temp;
  prepared.size = size;
  prepared.ready = true;
  return prepared;
}

std::optional<AppendResult> AppendFastPath::temp_copy() const {
  PreparedAppend prepared = prepare_temp_copy();
  if (!prepared.ready) return std::nullopt;
  const FileOps& ops = store_.ops();
  const BlockManifest& m = request_.current;

  CommitInfo commit = linear_commit(prepared.size, prepared.physical_body_hash,
                                    prepared.content_hash);
  const std::optional<bool> duplicate = request_.is_duplicate(commit);
  if (!duplicate) {
    ops.unlink(prepared.temp_path.c_str());
    return AppendRequest::refusal(ErrorCode::IO_ERROR, m);
  }
  if (*duplicate) {
    ops.unlink(prepared.temp_path.c_str());
    if (!store_payload_chunk(store_.settings().data_dir, commit.body_hash, *request_.bytes,
                             commit.payload_ref, ops)) {
      return AppendRequest::refusal(ErrorCode::IO_ERROR, m);
    }
    return request_.duplicate(std::move(commit), m.size_bytes);
  }
  BlockManifest next = linear_manifest(commit);
  CommitFiles files;
  files.data_dir = store_.settings().data_dir;
  files.body_path = request_.body_path;
  files.chunk_bytes = request_.bytes;
  files.body_prepared = prepared.temp_path;
  const CommitEnd end = commit_change(files, commit, next, store_.group_commit(), ops);
  if (!store_.after_commit(end, commit)) {
    return failed_change(end, commit, AppendRequest::refusal(ErrorCode::IO_ERROR, m));
  }
  return request_.finish(std::move(commit), std::move(next), m.size_bytes);
}

}  // namespace qel::storage
