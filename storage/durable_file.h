#pragma once

// Durable whole-file writes: every file the store creates or replaces is
// written to a temporary sibling, flushed, renamed over its target and the
// directory flushed, so a crash leaves the old content or the new one (and
// at worst a "<target>.tmp.<hex>" sibling). One file at a time: a commit
// that replaces several files flushes them in rounds (commit_journal.h).
// Nothing here throws for an I/O error.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "storage/file_ops.h"
#include "storage/storage_records.h"

namespace qel::storage {

namespace fs = std::filesystem;

// "<target>.tmp." plus 16 lowercase hex digits: the writer session's tag
// (8 digits), then a random 32-bit number (8 digits).
fs::path temp_sibling_path(const fs::path& target);

// Starts a new writer session: temporary files named from here on carry a
// new tag, so every temporary file made before (by this process or by an
// earlier writer) reads as a leftover. Called when the process becomes the
// store's writer, before it writes. Any thread.
void begin_temp_session();
// True for a name containing ".tmp." that was not made in the current
// writer session: no write of this process is using it.
bool is_leftover_temp_name(const std::string& file_name);

// Modification time in microseconds since the epoch; 0 when unreadable.
std::int64_t file_mtime_us(const fs::path& path);

// How a read of a whole file ended: its bytes, or the errno of the call
// that failed (EISDIR for a directory, EINVAL for any other file that is
// not a regular file).
struct FileRead {
  std::optional<Bytes> bytes;
  int error = 0;

  // The file is not there (ENOENT, or a component of its path is not a
  // directory): the only failure that says nothing is stored.
  bool absent() const { return is_absence_error(error); }
  static bool is_absence_error(int error);
};
FileRead read_whole_file(const fs::path& path, const FileOps& ops = default_file_ops());
// The same for a file opened before (open_for_read) whose fstat is `st`,
// closed here whatever happens: its first st.st_size bytes, so a reader may
// open and stat a body under its block's lock and read it after letting the
// lock go (bytes appended meanwhile are not read). A size of 0 reads to the
// end.
FileRead read_whole_open_file(int fd, const struct stat& st,
                              const FileOps& ops = default_file_ops());

// Opens `path` for reading without waiting for a writer: a named pipe in a
// file's place would otherwise hold the caller for ever. Every read of the
// store's files opens through here. The descriptor, or -1 with errno.
int open_for_read(const fs::path& path, const FileOps& ops = default_file_ops());

// The whole file; nothing when it cannot be opened or read in full.
std::optional<Bytes> read_file_bytes(const fs::path& path,
                                     const FileOps& ops = default_file_ops());

// ftruncate, repeated on EINTR. 0 or -1 with errno.
int ftruncate_retry(int fd, std::uint64_t length, const FileOps& ops = default_file_ops());

// Writes every byte (short writes continue, EINTR repeats). false on error.
bool write_all(int fd, const std::uint8_t* data, std::size_t length,
               const FileOps& ops = default_file_ops());

// Flushes the directory holding `path`. false when it cannot be opened or
// flushed: a rename is durable only once its directory is. A path ending in
// ".", ".." or a separator is made absolute and normal first, so its real
// parent is the one flushed (the parent of "." is not ".").
bool fsync_parent_directory(const fs::path& path, const FileOps& ops = default_file_ops());

// Creates `dir` and its missing parents and makes each durable: its entry
// flushed into its parent, whether it was made here or found already there,
// unless the run behind `ops` flushed it before (durable_paths.h). A file
// renamed into a directory survives a power cut only when every directory on
// its path does. Spelt as fsync_parent_directory takes it ("." is flushed
// into the directory above the working one). false on any failure.
bool make_directories(const fs::path& dir, const FileOps& ops = default_file_ops());

// Whether the run behind `ops` made `path`'s entry durable itself.
bool known_durable(const fs::path& path, const FileOps& ops);
// Notes that `path`'s entry was flushed (its directory being durable).
void note_durable(const fs::path& path, const FileOps& ops);
// Flushes the directory holding `path`, a file found on disk, unless the run
// behind `ops` made its entry durable itself; its directory must be durable
// already (make_directories). false when the flush failed.
bool make_entry_durable(const fs::path& path, const FileOps& ops);

// Byte copy into a new or truncated destination, flushed. On failure the
// destination is removed.
bool copy_file_contents(const fs::path& src, const fs::path& dst,
                        const FileOps& ops = default_file_ops());
// Reflink clone where the file system allows it, else copy_file_contents.
bool clone_or_copy_file(const fs::path& src, const fs::path& dst,
                        const FileOps& ops = default_file_ops());

// The pieces of a replace, for callers that flush several files in one
// round: a new file at `path` (a temporary sibling) holding `bytes`, or a
// clone or copy of `src`, written but not flushed. The open descriptor, or
// -1 with the file removed ("open tmp" printed when it could not be made).
int write_unflushed_file(const fs::path& path, const Bytes& bytes,
                         const FileOps& ops = default_file_ops());
int write_unflushed_copy(const fs::path& src, const fs::path& dst,
                         const FileOps& ops = default_file_ops());

// Outcome of an atomic replace: whether it completed and whether the target
// may already name the new bytes (the rename ran, the directory flush then
// failed), which a journal needs to know before it declares the change void.
struct ReplaceOutcome {
  bool ok = false;
  bool target_changed = false;
};
ReplaceOutcome atomic_replace_file(const fs::path& target, const Bytes& bytes,
                                   const FileOps& ops = default_file_ops());

// Replaces `target` atomically and durably; creates its parent directories.
bool atomic_write_file(const fs::path& target, const Bytes& bytes,
                       const FileOps& ops = default_file_ops());
// The text write_json_file_atomic stores. Throws as it does.
Bytes json_file_bytes(const nlohmann::json& value);
// Compact JSON (sorted keys). Throws nlohmann::json::type_error for text
// that is not valid UTF-8.
bool write_json_file_atomic(const fs::path& target, const nlohmann::json& value,
                            const FileOps& ops = default_file_ops());

// The path in double quotes, inner quotes and backslashes escaped, as the
// store's diagnostics print it.
std::string quoted_path(const fs::path& path);

}  // namespace qel::storage
