#include "storage/block_reader.h"

#include <errno.h>
#include <fcntl.h>


#include "storage/block_layout.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/wall_clock.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

// BLOCK_DIVERGED or BLOCK_QUARANTINED for states reads refuse.
std::optional<ErrorCode> refused_state(const BlockManifest& manifest) {
  if (manifest.sync_status == "conflict") return ErrorCode::BLOCK_DIVERGED;
  if (manifest.sync_status == "quarantined") return ErrorCode::BLOCK_QUARANTINED;
  return std::nullopt;
}

template <typename Result>
Result failure(ErrorCode code, const BlockManifest& manifest = {}) {
  Result result;
  result.code = code;
  result.manifest = manifest;
  return result;
}

// Reads exactly `length` bytes at `offset`; false on a short file or error.
bool read_range(const fs::path& path, std::uint64_t offset, Bytes& out, const FileOps& ops) {
  int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ops.pread(fd, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ops.close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ops.close(fd) == 0;
}

}  // namespace

ReadResult BlockReader::do_read(const std::string& block_id) {
  fs::path body_path = block_body_path(context_.settings().blocks_dir, block_id);
  if (body_path.empty()) return failure<ReadResult>(ErrorCode::BLOCK_ID_INVALID);
  auto mutex = context_.block_mutex(block_id);
  std::lock_guard<std::mutex> lock(*mutex);
  BlockManifest manifest = context_.load_block_state(block_id, body_path, false);
  if (auto code = refused_state(manifest)) return failure<ReadResult>(*code, manifest);
  auto body = read_file_bytes(body_path, context_.ops());
  if (!body) return failure<ReadResult>(ErrorCode::BLOCK_NOT_FOUND, manifest);

  manifest.exists = true;
  manifest.size_bytes = body->size();
  if (manifest.content_hash.empty() || manifest.state_hash.empty() || manifest.head_hash.empty()) {
    recompute_manifest_hashes(manifest, *body);
    context_.cache_manifest(manifest, body_path);
  }
  std::uint64_t max = context_.settings().max_block_bytes;
  ReadResult result;
  result.ok = true;
  result.size = body->size();
  result.free_bytes = body->size() < max ? max - body->size() : 0;
  result.data = std::move(*body);
  result.manifest = std::move(manifest);
  return result;
}

ReadRangeResult BlockReader::do_read_range(const std::string& block_id, std::uint64_t offset,
                                           std::uint64_t length) {
  fs::path body_path = block_body_path(context_.settings().blocks_dir, block_id);
  if (body_path.empty()) return failure<ReadRangeResult>(ErrorCode::BLOCK_ID_INVALID);
  auto mutex = context_.block_mutex(block_id);
  std::lock_guard<std::mutex> lock(*mutex);
  BlockManifest manifest = context_.load_block_state(block_id, body_path, false);
  if (auto code = refused_state(manifest)) return failure<ReadRangeResult>(*code, manifest);
  if (!manifest.exists) return failure<ReadRangeResult>(ErrorCode::BLOCK_NOT_FOUND, manifest);
  std::uint64_t size = manifest.size_bytes;
  if (offset > size) return failure<ReadRangeResult>(ErrorCode::INVALID_INPUT, manifest);

  ReadRangeResult result;
  result.data.resize(std::min(length, size - offset));
  if (!result.data.empty() && !read_range(body_path, offset, result.data, context_.ops())) {
    return failure<ReadRangeResult>(ErrorCode::IO_ERROR, manifest);
  }
  result.ok = true;
  result.offset = offset;
  result.length = result.data.size();
  result.total_size = size;
  result.data_hash = sha3_256_hex(result.data);
  result.manifest = std::move(manifest);
  return result;
}

BlockInfo BlockReader::do_get_block_info(const std::string& block_id) {
  fs::path body_path = block_body_path(context_.settings().blocks_dir, block_id);
  if (body_path.empty()) {
    BlockInfo info;
    info.code = ErrorCode::BLOCK_ID_INVALID;
    return info;
  }
  auto mutex = context_.block_mutex(block_id);
  std::lock_guard<std::mutex> lock(*mutex);
  return block_info_from_manifest(context_.load_block_state(block_id, body_path, false));
}

ScrubResult BlockReader::do_scrub(const std::string& block_id) {
  fs::path body_path = block_body_path(context_.settings().blocks_dir, block_id);
  if (body_path.empty()) return failure<ScrubResult>(ErrorCode::BLOCK_ID_INVALID);
  auto mutex = context_.block_mutex(block_id);
  std::lock_guard<std::mutex> lock(*mutex);
  BlockManifest stored = context_.load_block_state(block_id, body_path, true);
  auto body = read_file_bytes(body_path, context_.ops());
  if (!body) return failure<ScrubResult>(ErrorCode::BLOCK_NOT_FOUND, stored);

  BlockManifest actual = stored;
  recompute_manifest_hashes(actual, *body);
  ScrubResult result;
  result.expected_content_hash = stored.content_hash.empty() ? actual.content_hash
                                                             : stored.content_hash;
  result.expected_physical_body_hash =
      stored.physical_body_hash.empty() ? actual.physical_body_hash : stored.physical_body_hash;
  result.actual_content_hash = actual.content_hash;
  result.actual_physical_body_hash = actual.physical_body_hash;
  bool healthy = result.expected_content_hash == actual.content_hash &&
                 result.expected_physical_body_hash == actual.physical_body_hash &&
                 actual.size_bytes == stored.size_bytes;
  if (healthy) {
    actual.sync_status = stored.sync_status == "quarantined" ? "ok" : stored.sync_status;
    actual.last_sync_error = stored.last_sync_error;
    result.ok = true;
    result.manifest = std::move(actual);
    return result;
  }
  stored.sync_status = "quarantined";
  stored.last_sync_error = "MANIFEST_BODY_MISMATCH";
  stored.last_sync_at_us = system_now_us();
  save_manifest(body_path, stored, context_.ops());
  context_.cache_manifest(stored, body_path);
  result.code = ErrorCode::MANIFEST_BODY_MISMATCH;
  result.manifest = std::move(stored);
  return result;
}

}  // namespace qel::storage
