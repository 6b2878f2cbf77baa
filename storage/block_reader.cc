/*
 * Turns a block id into its body path, loads the block's manifest, opens or reads the body, and
 * answers with data, metadata or an error code. A whole read goes from do_read through
 * open_locked, which takes the manifest and the open file under the block's mutex, to read_answer,
 * which fills in missing hashes. A range read also opens under the mutex and reads after it, while
 * block info and scrub hold it to the end. Failures pass through load_failure and read_failure,
 * which tell an absent file from one that cannot be read.
 */
#include "storage/block_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "protocol/huge_pages.h"
#include "storage/block_layout.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/open_body.h"
#include "storage/wall_clock.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

// BLOCK_DIVERGED or BLOCK_QUARANTINED for states reads refuse.
std::optional<ErrorCode> refused_state(const BlockManifest& manifest) {
  // Any other status, an empty one included, lets the read go on.
  if (manifest.sync_status == "conflict") return ErrorCode::BLOCK_DIVERGED;
  if (manifest.sync_status == "quarantined") return ErrorCode::BLOCK_QUARANTINED;
  return std::nullopt;
}

template <typename Result>
Result failure(ErrorCode code, const BlockManifest& manifest = {}) {
  // Fields other than these two keep their defaults, and a caller that has loaded no manifest yet
  // answers with an empty one.
  Result result;
  result.code = code;
  result.manifest = manifest;
  return result;
}

// A range read that met the end of the body before the manifest's size.
constexpr int kBodyEndedEarly = -1;

// Reads exactly out.size() bytes at `offset` of the open `fd` and closes
// it: 0, the errno of the failed call, or kBodyEndedEarly.
int read_range(int fd, std::uint64_t offset, Bytes& out, const FileOps& ops) {
  // A pread may return less than asked: for 10 bytes at offset 100, a first call giving 4 makes
  // the next ask for 6 at offset 104.
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ops.pread(fd, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + done));
    // An interrupted call moved nothing, so the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is kept before close, which may overwrite it. A return of 0 means end of file and
      // sets no errno, so it gets -1, which no errno value uses.
      int error = n < 0 ? errno : kBodyEndedEarly;
      ops.close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor is closed on each way out of this function, so the caller must not close it
  // again.
  return ops.close(fd) == 0 ? 0 : errno;
}

}  // namespace

ErrorCode BlockReader::read_failure(const fs::path& path, const std::string& cause, int error) {
  // Absence returns before the report, so asking for blocks that do not exist writes no error
  // lines.
  if (FileRead::is_absence_error(error)) return ErrorCode::BLOCK_NOT_FOUND;
  context_.report_read_failure(path, cause);
  return ErrorCode::IO_ERROR;
}

ErrorCode BlockReader::read_failure(const fs::path& path, int error) {
  return read_failure(path, ::strerror(error), error);
}

ErrorCode BlockReader::load_failure(const std::string& block_id, const ManifestLoad& load) {
  if (FileRead::is_absence_error(load.error)) return ErrorCode::BLOCK_NOT_FOUND;
  context_.report_load_failure(block_id, load);
  return ErrorCode::IO_ERROR;
}

BlockReader::Opened BlockReader::open_locked(const std::string& block_id,
                                            const fs::path& body_path, std::uint64_t open_above,
                                            bool verify) {
  Opened opened;
  // Taken before the manifest is loaded: if the cache is emptied after this point, the ticket is
  // out of date and the later fill in read_answer is turned down.
  opened.ticket = context_.manifest_cache().fill_ticket();
  ManifestLoad state = context_.load_block_state_checked(block_id, body_path, false);
  if (state.failed()) {
    opened.answer = failure<ReadResult>(load_failure(block_id, state));
    opened.answer->reason = state.refusal;
    return opened;
  }
  opened.manifest = std::move(state.manifest);
  if (auto code = refused_state(opened.manifest)) {
    opened.answer = failure<ReadResult>(*code, opened.manifest);
    return opened;
  }
  // Opened under the block's mutex: no commit of this process is half done.
  if (!verify && open_above != kNeverOpen) {
    // Reached only without verification, since checking the hash needs the bytes that a held-open
    // body leaves unread. A nullopt falls through to the ordinary open below.
    if (std::optional<ReadResult> held = open_answer(opened.manifest, body_path, open_above)) {
      opened.answer = std::move(held);
      return opened;
    }
  }
  opened.fd = open_for_read(body_path, context_.ops());
  if (opened.fd < 0 || ::fstat(opened.fd, &opened.st) != 0) {
    // Saved before close, which may change errno.
    const int error = errno;
    if (opened.fd >= 0) context_.ops().close(opened.fd);
    // With an answer set, fd is -1 on each return from here, so do_read can leave at once with no
    // descriptor to close.
    opened.fd = -1;
    opened.answer = failure<ReadResult>(read_failure(body_path, error), opened.manifest);
    return opened;
  }
  // A body of unknown size is read to its end: here, where no append of
  // this process can add to it meanwhile.
  if (opened.st.st_size == 0) {
    opened.body = read_whole_open_file(opened.fd, opened.st, context_.ops());
    // Resetting fd makes do_read take the bytes from opened.body instead of reading the file
    // again. An empty regular file comes this way too, as its size is also 0.
    opened.fd = -1;
  }
  return opened;
}

ReadResult BlockReader::do_read(const std::string& block_id, std::uint64_t open_above) {
  fs::path body_path = block_body_path(context_.settings().blocks_dir, block_id);
  if (body_path.empty()) return failure<ReadResult>(ErrorCode::BLOCK_ID_INVALID);
  auto mutex = context_.block_mutex(block_id);
  // Without the writer lock (the cache is off then) another process may
  // commit between the manifest load and the body read: its commit renames
  // the body and the manifest one after the other, so the pair read can be
  // of two versions. The writer's commits hold the block mutex.
  const bool verify = !context_.manifest_cache().in_use();
  // On a mismatch attempts 1 and 2 start over, loading the manifest and opening the body afresh; a
  // mismatch on attempt 3 answers IO_ERROR. Without verification the loop body runs once.
  for (int attempt = 1;; ++attempt) {
    // Only the manifest's load and the body's opening hold the block's
    // mutex: the open file keeps the version its manifest names (a write
    // renames a new file into its place, an append writes past the size
    // taken here), so many readers of one block read and hash at once.
    Opened opened;
    {
      std::lock_guard<std::mutex> lock(*mutex);
      opened = open_locked(block_id, body_path, open_above, verify);
    }
    if (opened.answer) return std::move(*opened.answer);
    BlockManifest& manifest = opened.manifest;
    FileRead body = opened.fd >= 0 ? read_whole_open_file(opened.fd, opened.st, context_.ops())
                                   : std::move(opened.body);
    if (!body.bytes) {
      return failure<ReadResult>(read_failure(body_path, body.error), manifest);
    }
    // Made from the fstat of the file that was opened, not from the path, which may name a newer
    // file by now.
    const BodyStamp stamp = BodyStamp::of(opened.st);
    // A body already matched under the same stamp and hash is not hashed again. A manifest without
    // physical_body_hash gives nothing to compare with.
    if (verify && !manifest.physical_body_hash.empty() &&
        !verified_.verified(block_id, stamp, manifest.physical_body_hash)) {
      if (sha3_256_hex(*body.bytes) != manifest.physical_body_hash) {
        if (attempt < kConsistentReadAttempts) continue;
        // EIO is no absence error, so this is reported and answered as IO_ERROR rather than
        // BLOCK_NOT_FOUND.
        return failure<ReadResult>(read_failure(body_path, "body and manifest disagree", EIO),
                                   manifest);
      }
      verified_.note(block_id, stamp, manifest.physical_body_hash);
    }
    return read_answer(block_id, std::move(manifest), std::move(*body.bytes), body_path, stamp,
                       opened.ticket);
  }
}

ReadResult BlockReader::read_answer(const std::string& block_id, BlockManifest manifest,
                                    Bytes body, const fs::path& body_path,
                                    const BodyStamp& stamp, std::uint64_t ticket) {
  manifest.exists = true;
  // The bytes in hand decide the size, so the manifest in the answer agrees with its data even if
  // the recorded size was different.
  manifest.size_bytes = body.size();
  if (manifest.content_hash.empty() || manifest.state_hash.empty() || manifest.head_hash.empty()) {
    // Done before the mutex is taken, so hashing a long body does not hold up other operations on
    // the block.
    recompute_manifest_hashes(manifest, body);
    // Cached only while the body on disk is still the file hashed.
    auto mutex = context_.block_mutex(block_id);
    std::lock_guard<std::mutex> lock(*mutex);
    if (BodyStamp::of(body_path) == stamp) {
      context_.cache_manifest(manifest, body_path, ticket);
    }
  }
  std::uint64_t max = context_.settings().max_block_bytes;
  ReadResult result;
  result.ok = true;
  result.size = body.size();
  // Clamped at zero: with a limit of 100, a body of 60 leaves 40 and one of 120 leaves 0, where a
  // plain unsigned subtraction would wrap.
  result.free_bytes = result.size < max ? max - result.size : 0;
  result.data = std::move(body);
  result.manifest = std::move(manifest);
  return result;
}

std::optional<ReadResult> BlockReader::open_answer(const BlockManifest& manifest,
                                                  const fs::path& body_path,
                                                  std::uint64_t open_above) {
  // A body held open is not hashed here, so all three hashes must already stand in the manifest.
  const bool hashed = !manifest.content_hash.empty() && !manifest.state_hash.empty() &&
                      !manifest.head_hash.empty();
  // The limit itself is still read whole: with open_above at 1000, a body of 1000 bytes is read
  // and one of 1001 is held open.
  if (!hashed || manifest.size_bytes <= open_above) return std::nullopt;
  int error = 0;
  std::shared_ptr<OpenBody> body = OpenBody::open(body_path, context_.ops(), error);
  if (!body) return failure<ReadResult>(read_failure(body_path, error), manifest);
  // Smaller than its manifest said after all: read whole, as any read.
  if (body->size() <= open_above) return std::nullopt;
  const std::uint64_t max = context_.settings().max_block_bytes;
  ReadResult result;
  result.ok = true;
  result.size = body->size();
  result.free_bytes = result.size < max ? max - result.size : 0;
  result.body = std::move(body);
  result.manifest = manifest;
  result.manifest.exists = true;
  // The size of the opened file replaces the recorded one, so result.size and the manifest agree.
  result.manifest.size_bytes = result.size;
  return result;
}

ReadRangeResult BlockReader::do_read_range(const std::string& block_id, std::uint64_t offset,
                                           std::uint64_t length) {
  fs::path body_path = block_body_path(context_.settings().blocks_dir, block_id);
  if (body_path.empty()) return failure<ReadRangeResult>(ErrorCode::BLOCK_ID_INVALID);
  BlockManifest manifest;
  int fd = -1;
  {
    // The range is read and hashed after the mutex is let go, from the
    // file opened under it (see do_read).
    auto mutex = context_.block_mutex(block_id);
    std::lock_guard<std::mutex> lock(*mutex);
    ManifestLoad state = context_.load_block_state_checked(block_id, body_path, false);
    if (state.failed()) {
      return failure<ReadRangeResult>(load_failure(block_id, state));
    }
    manifest = std::move(state.manifest);
    if (auto code = refused_state(manifest)) return failure<ReadRangeResult>(*code, manifest);
    if (!manifest.exists) return failure<ReadRangeResult>(ErrorCode::BLOCK_NOT_FOUND, manifest);
    // An offset equal to the size is allowed and gives an empty range. Refusing larger ones first
    // keeps the subtraction below from wrapping.
    if (offset > manifest.size_bytes) {
      return failure<ReadRangeResult>(ErrorCode::INVALID_INPUT, manifest);
    }
    // The range is cut at the end of the body: size 100, offset 90 and length 50 give 10 bytes.
    // For an empty range no file is opened and fd stays -1.
    if (std::min(length, manifest.size_bytes - offset) != 0) {
      fd = open_for_read(body_path, context_.ops());
      if (fd < 0) return failure<ReadRangeResult>(read_failure(body_path, errno), manifest);
    }
  }
  const std::uint64_t size = manifest.size_bytes;

  ReadRangeResult result;
  // The same cut as under the mutex, from the same manifest, so a buffer that is not empty means
  // fd was opened.
  protocol::resize_large(result.data, std::min(length, size - offset));
  if (!result.data.empty()) {
    int error = read_range(fd, offset, result.data, context_.ops());
    // Handled before the general case because -1 is no errno that strerror could describe.
    if (error == kBodyEndedEarly) {
      return failure<ReadRangeResult>(
          read_failure(body_path, "body ends before the size its manifest records", error),
          manifest);
    }
    if (error != 0) {
      return failure<ReadRangeResult>(read_failure(body_path, error), manifest);
    }
  }
  result.ok = true;
  result.offset = offset;
  result.length = result.data.size();
  result.total_size = size;
  // Covers the returned range, not the whole body; for an empty range it is the hash of no bytes.
  result.data_hash = sha3_256_hex(result.data);
  result.manifest = std::move(manifest);
  return result;
}

BlockInfo BlockReader::do_get_block_info(const std::string& block_id) {
  BlockInfo refused;
  fs::path body_path = block_body_path(context_.settings().blocks_dir, block_id);
  if (body_path.empty()) {
    refused.code = ErrorCode::BLOCK_ID_INVALID;
    return refused;
  }
  auto mutex = context_.block_mutex(block_id);
  // Held to the end, unlike in the reads, because the load itself does whatever file work the
  // answer needs.
  std::lock_guard<std::mutex> lock(*mutex);
  ManifestLoad state = context_.load_block_state_checked(block_id, body_path, false);
  if (state.failed()) {
    refused.code = load_failure(block_id, state);
    return refused;
  }
  return block_info_from_manifest(state.manifest);
}

ScrubResult BlockReader::do_scrub(const std::string& block_id) {
  fs::path body_path = block_body_path(context_.settings().blocks_dir, block_id);
  if (body_path.empty()) return failure<ScrubResult>(ErrorCode::BLOCK_ID_INVALID);
  auto mutex = context_.block_mutex(block_id);
  // Held across reading, hashing and saving, so no commit of this process can come in between and
  // have its new manifest overwritten by the quarantined one.
  std::lock_guard<std::mutex> lock(*mutex);
  ManifestLoad state = context_.load_block_state_checked(block_id, body_path, true);
  if (state.failed()) {
    return failure<ScrubResult>(load_failure(block_id, state));
  }
  BlockManifest stored = std::move(state.manifest);
  FileRead body = read_whole_file(body_path, context_.ops());
  if (!body.bytes) return failure<ScrubResult>(read_failure(body_path, body.error), stored);

  // Starts as a copy, so fields that the recomputation leaves alone keep their stored values.
  BlockManifest actual = stored;
  recompute_manifest_hashes(actual, *body.bytes);
  ScrubResult result;
  // A hash the manifest lacks is taken from the body just read, so its absence alone does not
  // count as a mismatch.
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
  // refused_state turns this status into BLOCK_QUARANTINED for whole and range reads.
  stored.sync_status = "quarantined";
  stored.last_sync_error = "MANIFEST_BODY_MISMATCH";
  stored.last_sync_at_us = system_now_us();
  // Disk comes before cache, so a save that throws leaves the cached manifest as it was.
  save_manifest(body_path, stored, context_.ops());
  context_.cache_manifest(stored, body_path);
  result.code = ErrorCode::MANIFEST_BODY_MISMATCH;
  result.manifest = std::move(stored);
  return result;
}

}  // namespace qel::storage
