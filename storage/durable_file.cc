#include "storage/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <iomanip>
#include <random>
#include <sstream>

#include "protocol/huge_pages.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::storage {

namespace {

constexpr mode_t kFileMode = 0664;
constexpr std::size_t kCopyPiece = 256 * 1024;
// The first read of a file whose size is not known.
constexpr std::size_t kUnknownSizePiece = 4096;

std::uint32_t random_u32() {
  thread_local std::mt19937 generator{std::random_device{"default"}()};
  return std::uniform_int_distribution<std::uint32_t>{}(generator);
}

std::uint32_t fresh_session_tag(std::uint32_t previous) {
  std::uint32_t tag = random_u32();
  while (tag == previous) tag = random_u32();
  return tag;
}

std::atomic<std::uint32_t> temp_session_tag{fresh_session_tag(0)};

int open_for_write(const fs::path& path, const FileOps& ops) {
  return ops.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
}

void remove_quietly(const fs::path& path, const FileOps& ops) { ops.unlink(path.c_str()); }

// Flush then close dst; true only when both succeeded.
bool sync_and_close(int fd, const FileOps& ops) {
  bool synced = ops.fsync(fd) == 0;
  bool closed = ops.close(fd) == 0;
  return synced && closed;
}

// Opens src for reading and dst for writing; on failure nothing stays open.
bool open_source_and_destination(const fs::path& src, const fs::path& dst, const FileOps& ops,
                                 int& in, int& out) {
  in = open_for_read(src, ops);
  if (in < 0) return false;
  out = open_for_write(dst, ops);
  if (out >= 0) return true;
  ops.close(in);
  return false;
}

// Copies everything from `in` to `out`; false on a read or write error.
bool copy_bytes(int in, int out, const FileOps& ops) {
  std::vector<std::uint8_t> piece(kCopyPiece);
  while (true) {
    ssize_t n = ops.read(in, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0 || !write_all(out, piece.data(), static_cast<std::size_t>(n), ops)) return false;
  }
}

}  // namespace

std::string quoted_path(const fs::path& path) {
  std::ostringstream out;
  out << std::quoted(path.string());
  return out.str();
}

fs::path temp_sibling_path(const fs::path& target) {
  std::ostringstream name;
  name << target.string() << ".tmp." << std::hex << std::setfill('0') << std::setw(8)
       << temp_session_tag.load() << std::setw(8) << random_u32();
  return fs::path(name.str());
}

void begin_temp_session() { temp_session_tag.store(fresh_session_tag(temp_session_tag.load())); }

bool is_leftover_temp_name(const std::string& file_name) {
  const std::size_t at = file_name.rfind(".tmp.");
  if (at == std::string::npos) return false;
  std::ostringstream tag;
  tag << ".tmp." << std::hex << std::setfill('0') << std::setw(8) << temp_session_tag.load();
  const std::string suffix = file_name.substr(at);
  return suffix.size() != 5 + 16 || suffix.compare(0, 13, tag.str()) != 0;
}

std::int64_t file_mtime_us(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

bool FileRead::is_absence_error(int error) { return error == ENOENT || error == ENOTDIR; }

int open_for_read(const fs::path& path, const FileOps& ops) {
  return ops.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
}

FileRead read_whole_file(const fs::path& path, const FileOps& ops) {
  int fd = open_for_read(path, ops);
  if (fd < 0) {
    FileRead result;
    result.error = errno;
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    FileRead result;
    result.error = errno;
    ops.close(fd);
    return result;
  }
  return read_whole_open_file(fd, st, ops);
}

FileRead read_whole_open_file(int fd, const struct stat& st, const FileOps& ops) {
  FileRead result;
  if (!S_ISREG(st.st_mode)) {
    result.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ops.close(fd);
    return result;
  }
  // A size of 0 is not taken on trust: a file whose size the file system
  // does not know (a /proc file, a link to one) is read to its end, so a
  // read that fails is reported rather than taken for an empty file.
  const bool to_end = st.st_size == 0;
  Bytes bytes;
  protocol::resize_large(bytes, to_end ? kUnknownSizePiece : static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ops.pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && to_end) break;
    if (n <= 0) {
      // A file that ends early was cut while being read: an I/O failure,
      // not an absent file.
      result.error = n < 0 ? errno : EIO;
      ops.close(fd);
      return result;
    }
    done += static_cast<std::size_t>(n);
    if (to_end && done == bytes.size()) bytes.resize(bytes.size() * 2);
  }
  ops.close(fd);
  bytes.resize(done);
  result.bytes = std::move(bytes);
  return result;
}

std::optional<Bytes> read_file_bytes(const fs::path& path, const FileOps& ops) {
  return read_whole_file(path, ops).bytes;
}

int ftruncate_retry(int fd, std::uint64_t length, const FileOps& ops) {
  int rc;
  do {
    rc = ops.ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t length, const FileOps& ops) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ops.write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// "." and ".." (alone or last) and a trailing separator name a directory
// whose parent is not the path's parent_path(): such a path is spelt out
// (absolute, normal) before its parent is taken. A link among them is taken
// for its name, as durable_paths.h does.
fs::path with_real_parent(const fs::path& path) {
  const fs::path name = path.filename();
  if (!name.empty() && name != "." && name != "..") return path;
  std::error_code ec;
  fs::path normal = fs::absolute(path, ec).lexically_normal();
  if (ec) return path;
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

bool fsync_parent_directory(const fs::path& spelt, const FileOps& ops) {
  const fs::path path = with_real_parent(spelt);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  return sync_and_close(fd, ops);
}

bool known_durable(const fs::path& path, const FileOps& ops) {
  return ops.durable_paths != nullptr && ops.durable_paths->known(path);
}

void note_durable(const fs::path& path, const FileOps& ops) {
  if (ops.durable_paths != nullptr) ops.durable_paths->note(path);
}

bool make_entry_durable(const fs::path& path, const FileOps& ops) {
  if (known_durable(path, ops)) return true;
  if (!fsync_parent_directory(path, ops)) return false;
  note_durable(path, ops);
  return true;
}

bool make_directories(const fs::path& spelt, const FileOps& ops) {
  if (spelt.empty()) return true;
  const fs::path dir = with_real_parent(spelt);
  struct stat st {};
  const bool there = ::stat(dir.c_str(), &st) == 0;
  if (there && !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (there && known_durable(dir, ops)) return true;
  const fs::path parent = dir.parent_path();
  if (parent == dir) return there;  // the file system's root
  if (!make_directories(parent, ops)) return false;
  // A directory found here may be only in the page cache (made by a change
  // that failed before its parent's flush, or by another thread that has
  // not flushed yet): it is flushed like one just made. So is one whose
  // mkdir reports EEXIST, which a mkdir retransmitted over a network file
  // system does for a directory it made itself.
  if (!there && ops.mkdir(dir.c_str(), 0775) != 0) {
    const int err = errno;
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      errno = err;
      return false;
    }
  }
  if (!fsync_parent_directory(dir, ops)) return false;
  note_durable(dir, ops);
  return true;
}

bool copy_file_contents(const fs::path& src, const fs::path& dst, const FileOps& ops) {
  int in = -1, out = -1;
  if (!open_source_and_destination(src, dst, ops, in, out)) return false;
  bool ok = copy_bytes(in, out, ops);
  ok = ok ? sync_and_close(out, ops) : (ops.close(out), false);
  ops.close(in);
  if (!ok) remove_quietly(dst, ops);
  return ok;
}

bool clone_or_copy_file(const fs::path& src, const fs::path& dst, const FileOps& ops) {
  int in = -1, out = -1;
  if (!open_source_and_destination(src, dst, ops, in, out)) return false;
  bool cloned = ops.clone(out, in) == 0;
  bool ok = cloned ? sync_and_close(out, ops) : (ops.close(out), false);
  ops.close(in);
  if (ok) return true;
  remove_quietly(dst, ops);
  return copy_file_contents(src, dst, ops);
}

int write_unflushed_copy(const fs::path& src, const fs::path& dst, const FileOps& ops) {
  int in = -1, out = -1;
  if (!open_source_and_destination(src, dst, ops, in, out)) return -1;
  // A clone that fails leaves the destination empty: the copy starts there.
  bool ok = ops.clone(out, in) == 0 || copy_bytes(in, out, ops);
  ops.close(in);
  if (ok) return out;
  ops.close(out);
  remove_quietly(dst, ops);
  return -1;
}

int write_unflushed_file(const fs::path& path, const Bytes& bytes, const FileOps& ops) {
  int fd = open_for_write(path, ops);
  if (fd < 0) {
    telemetry::write_capped_stderr_line(
        "block_store: open tmp", "block_store: open tmp " + quoted_path(path) + ": " + ::strerror(errno));
    return -1;
  }
  if (!write_all(fd, bytes.data(), bytes.size(), ops)) {
    ops.close(fd);
    remove_quietly(path, ops);
    return -1;
  }
  return fd;
}

bool atomic_write_file(const fs::path& target, const Bytes& bytes, const FileOps& ops) {
  return atomic_replace_file(target, bytes, ops).ok;
}

ReplaceOutcome atomic_replace_file(const fs::path& target, const Bytes& bytes,
                                   const FileOps& ops) {
  if (!make_directories(target.parent_path(), ops)) {
    telemetry::write_capped_stderr_line("block_store: mkdir",
                                        "block_store: mkdir " + quoted_path(target.parent_path()) + ": " +
                                 std::error_code(errno, std::generic_category()).message());
    return {};
  }
  fs::path tmp = temp_sibling_path(target);
  int fd = write_unflushed_file(tmp, bytes, ops);
  if (fd < 0) return {};
  // The bytes must be durable before the name points at them.
  if (!sync_and_close(fd, ops)) {
    remove_quietly(tmp, ops);
    return {};
  }
  if (ops.rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    remove_quietly(tmp, ops);
    telemetry::write_capped_stderr_line("block_store: rename",
                                        "block_store: rename " + quoted_path(tmp) + " -> " + quoted_path(target) +
                                 ": " + ::strerror(err));
    return {};
  }
  // Until the directory is flushed the rename itself may be lost.
  return {fsync_parent_directory(target, ops), true};
}

Bytes json_file_bytes(const nlohmann::json& value) {
  std::string text = value.dump();
  return Bytes(text.begin(), text.end());
}

bool write_json_file_atomic(const fs::path& target, const nlohmann::json& value,
                            const FileOps& ops) {
  return atomic_write_file(target, json_file_bytes(value), ops);
}

}  // namespace qel::storage
