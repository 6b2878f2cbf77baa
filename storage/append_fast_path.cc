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
#include "storage/group_fsync_coordinator.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;

int flush(int fd, const FileOps& ops) {
  return GroupFsyncCoordinator::instance().fsync(fd, ops);
}

// The body size the manifest file records: load_block_state reports the
// body's own length, which would hide a tail left by an earlier failure.
// nullopt when the block has no manifest file.
std::optional<std::uint64_t> recorded_body_size(const fs::path& body_path,
                                                std::uint64_t fallback) {
  std::error_code ec;
  if (!fs::exists(manifest_path(body_path), ec)) return std::nullopt;
  auto value = read_manifest_object(body_path);
  if (!value) return fallback;
  return json_u64_field(*value, "size_bytes", fallback);
}

bool file_size_of(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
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

  std::string physical, content;
  if (m.exists) {
    physical = sha3_256_file_hex({}, body, bytes);
    content = sha3_256_file_hex({std::string(kLinearContentDomain)}, body, bytes);
  } else {
    physical = sha3_256_hex(bytes);
    content = linear_content_hash(bytes);
  }
  if (physical.empty() || content.empty()) return std::nullopt;

  CommitInfo commit = linear_commit(m.size_bytes + bytes.size(), physical, content);
  if (!store_payload_chunk(store_.settings().data_dir, commit.body_hash, bytes,
                           commit.payload_ref, ops)) {
    return AppendRequest::failure(ErrorCode::IO_ERROR);
  }
  commit.status = "staged_local";
  if (!write_commit_record(store_.settings().data_dir, commit, ops)) {
    return request_.failed_commit();
  }
  auto abort = [&] {
    abort_staged_commit(store_.settings().data_dir, commit, ops);
    return request_.failed_commit();
  };

  if (!make_directories(body.parent_path(), ops)) return abort();
  const auto recorded = recorded_body_size(body, m.size_bytes);
  const std::uint64_t base_size = recorded.value_or(m.size_bytes);
  int fd = ops.open(body.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return abort();

  std::uint64_t size = 0;
  if (!file_size_of(fd, size) || size != base_size || base_size != m.size_bytes) {
    // A body longer than its manifest records is cut back to the record.
    if (!undo_in_place(fd, recorded, false)) return request_.failed_commit();
    return abort();
  }
  std::uint64_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ops.pwrite(fd, bytes.data() + written, bytes.size() - written,
                                 static_cast<off_t>(base_size + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!undo_in_place(fd, recorded, false)) return request_.failed_commit();
      return abort();
    }
    written += static_cast<std::uint64_t>(n);
  }
  if (flush(fd, ops) != 0) {
    if (!undo_in_place(fd, recorded, false)) return request_.failed_commit();
    return abort();
  }
  if (ops.close(fd) != 0) {
    if (!undo_in_place(-1, recorded, false)) return request_.failed_commit();
    return abort();
  }
  fsync_parent_directory(body, ops);

  // From here the manifest may name the new body: undoing restores it first.
  BlockManifest next = linear_manifest(commit);
  if (!save_manifest(body, next, ops)) {
    if (!undo_in_place(-1, recorded, true)) return request_.failed_commit();
    return abort();
  }
  commit.status = "applied_local";
  if (!write_commit_record(store_.settings().data_dir, commit, ops)) {
    commit.status = "staged_local";
    if (!undo_in_place(-1, recorded, true)) return request_.failed_commit();
    return abort();
  }
  // The commit stands once journalled as applied, as on the other paths;
  // start-up recovery writes a missing outbox record.
  if (!write_outbox_record(store_.settings().data_dir, commit, ops)) {
    return request_.failed_commit();
  }
  return request_.finish(std::move(commit), std::move(next), m.size_bytes);
}

bool AppendFastPath::undo_in_place(int fd,
                                   const std::optional<std::uint64_t>& recorded,
                                   bool manifest_touched) const {
  const FileOps& ops = store_.ops();
  const BlockManifest& m = request_.current;
  const fs::path& body = request_.body_path;
  const fs::path manifest_file = manifest_path(body);
  const std::uint64_t recorded_size = recorded.value_or(m.size_bytes);
  if (manifest_touched) {
    bool restored = false;
    if (m.exists && recorded.has_value()) {
      restored = save_manifest(body, m, ops);
    } else {
      restored = ops.unlink(manifest_file.c_str()) == 0 || errno == ENOENT;
      restored = restored && fsync_parent_directory(manifest_file, ops);
    }
    if (!restored) {
      if (fd >= 0) ops.close(fd);
      return false;
    }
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
  if (ok && size > recorded_size) {
    ok = ftruncate_retry(fd, recorded_size, ops) == 0 && flush(fd, ops) == 0;
  }
  ok = ops.close(fd) == 0 && ok;
  return ok;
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
  prepared.physical_body_hash = sha3_256_file_hex({}, temp);
  prepared.content_hash = sha3_256_file_hex({std::string(kLinearContentDomain)}, temp);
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
  if (!store_payload_chunk(store_.settings().data_dir, commit.body_hash, *request_.bytes,
                           commit.payload_ref, ops)) {
    ops.unlink(prepared.temp_path.c_str());
    return AppendRequest::failure(ErrorCode::IO_ERROR);
  }
  if (request_.is_duplicate(commit)) {
    ops.unlink(prepared.temp_path.c_str());
    return request_.duplicate(std::move(commit), m.size_bytes);
  }
  BlockManifest next = linear_manifest(commit);
  if (!commit_rename_body(store_.settings().data_dir, request_.body_path, prepared.temp_path,
                          commit, next, ops)) {
    return request_.failed_commit();
  }
  return request_.finish(std::move(commit), std::move(next), m.size_bytes);
}

}  // namespace qel::storage
