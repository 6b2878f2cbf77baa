#pragma once

// The operations that look at a block without changing its body: whole
// read, range read, block info, and scrub (which re-hashes the body and
// quarantines the block on a mismatch). Each runs on a worker thread under
// the block's mutex; a whole or range read only while it loads the
// manifest and opens the body, reading and hashing after letting it go.
//
// A block is "not found" only when its files are absent (ENOENT, ENOTDIR).
// Any other failure to open, stat or read its body or manifest (EMFILE,
// ENFILE, EIO, EACCES, a directory in the body's place...) answers IO_ERROR,
// its path and errno text written to standard error (at most
// StoreContext::kReadFailureLinesPerSecond lines a second, the rest counted,
// shared with the writers' reads).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/storage_records.h"
#include "storage/durable_file.h"
#include "storage/store_context.h"
#include "storage/verified_bodies.h"

namespace qel::storage {

class BlockReader {
 public:
  static constexpr int kConsistentReadAttempts = 3;

  // The context must outlive the reader.
  explicit BlockReader(StoreContext& context) : context_(context) {}

  // BLOCK_DIVERGED / BLOCK_QUARANTINED for refused states, BLOCK_NOT_FOUND
  // when the body is absent, IO_ERROR when it cannot be read. Without the
  // writer lock the body is checked against its manifest's
  // physical_body_hash and both are read again on a mismatch; IO_ERROR
  // ("body and manifest disagree") after kConsistentReadAttempts.
  // A body over `open_above` bytes is answered held open (ReadResult::body)
  // rather than read, when its manifest carries its hashes and no check
  // against them is due; otherwise it is read whole.
  static constexpr std::uint64_t kNeverOpen = ~std::uint64_t{0};
  ReadResult do_read(const std::string& block_id, std::uint64_t open_above = kNeverOpen);
  // Positioned reads of just the range; INVALID_INPUT past the end,
  // IO_ERROR when the body is shorter than its manifest says.
  ReadRangeResult do_read_range(const std::string& block_id, std::uint64_t offset,
                                std::uint64_t length);
  // ok false with BLOCK_ID_INVALID for an invalid id, and with IO_ERROR when
  // the block's files cannot be read; `exists` is false only when they are
  // absent. Reads the body only for a block whose manifest lacks hashes.
  BlockInfo do_get_block_info(const std::string& block_id);
  // MANIFEST_BODY_MISMATCH (and the block quarantined on disk) when the
  // body no longer matches its manifest.
  ScrubResult do_scrub(const std::string& block_id);

 private:
  // BLOCK_NOT_FOUND when `error` says the file is absent; otherwise
  // IO_ERROR, with `path` and the cause written to standard error.
  ErrorCode read_failure(const std::filesystem::path& path, const std::string& cause, int error);
  ErrorCode read_failure(const std::filesystem::path& path, int error);
  // The same for a failed load of the block's state (a refusal reported as
  // StoreContext::report_load_failure does).
  ErrorCode load_failure(const std::string& block_id, const ManifestLoad& load);
  // What a read takes under the block's mutex: the manifest and the body
  // opened (fd, its fstat), or the body already read (a file of unknown
  // size), or the whole answer (a refusal, a body answered held open).
  struct Opened {
    std::uint64_t ticket = 0;
    BlockManifest manifest;
    int fd = -1;
    struct stat st {};
    FileRead body;
    std::optional<ReadResult> answer;
  };
  // Call with the block's mutex held.
  Opened open_locked(const std::string& block_id, const std::filesystem::path& body_path,
                     std::uint64_t open_above, bool verify);
  // The answer of a whole read, hashes the manifest lacks recomputed from
  // the body (and cached, unless the cache was emptied since `ticket` or
  // the body on disk is no longer the file of `stamp`).
  ReadResult read_answer(const std::string& block_id, BlockManifest manifest, Bytes body,
                         const std::filesystem::path& body_path,
                         const BodyStamp& stamp, std::uint64_t ticket);
  // The answer of a read whose body is held open, or nullopt when it is to
  // be read whole after all (small, or its hashes are to be computed).
  std::optional<ReadResult> open_answer(const BlockManifest& manifest,
                                        const std::filesystem::path& body_path,
                                        std::uint64_t open_above);

  StoreContext& context_;
  VerifiedBodies verified_;
};

}  // namespace qel::storage
