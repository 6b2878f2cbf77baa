/*
 * Gathers lines per path in memory and writes them out in batches. append adds to the path's entry
 * in open_, opening the file when there is none; flush writes the entries out and reports losses,
 * and close_all also closes them. An entry whose open failed stays until the next flush, so its
 * lost lines are counted and reported together.
 */
#include "telemetry/stream_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "telemetry/jsonl_files.h"

namespace qel::telemetry {

StreamFiles::StreamFiles(std::uint64_t max_bytes, std::uint32_t rotate_count,
                         LossCallback on_loss, StreamFileOps ops)
    : max_bytes_(max_bytes),
      rotate_count_(rotate_count),
      on_loss_(std::move(on_loss)),
      ops_(std::move(ops)) {}

StreamFiles::~StreamFiles() { close_all(); }

void StreamFiles::append(const std::string& path, const std::string& line) {
  auto it = open_.find(path);
  // The size is checked before the line is added, so a file can pass the limit by its last line:
  // at a limit of 100, a 20-byte line still joins a file of 90, and the next append closes it.
  if (it != open_.end() && it->second.fd >= 0 && it->second.size >= max_bytes_) {
    close_file(path, it->second);
    open_.erase(it);
    it = open_.end();
  }
  if (it == open_.end()) {
    // Must come before the open: a descriptor opened earlier would follow the moved file.
    rotate_if_needed(path, max_bytes_, rotate_count_);
    it = open_.emplace(path, open_file(path)).first;
  }
  OpenFile& file = it->second;
  ++file.pending_lines;
  if (file.fd < 0) return;  // lost; said once when the batch is flushed
  file.pending += line;
  file.size += line.size();
}

StreamFiles::OpenFile StreamFiles::open_file(const std::string& path) const {
  OpenFile file;
  file.fd = open_for_append(path);
  if (file.fd < 0) {
    file.failure = "open " + quoted_path(path) + ": " + std::strerror(errno);
    return file;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) == 0) file.size = static_cast<std::uint64_t>(st.st_size);
  // A file left ending inside a line (by a crash, say) gets its next
  // record on a line of its own.
  char last = '\n';
  // If the size or the last byte cannot be read, the file is taken to end in a newline.
  if (file.size > 0 &&
      ::pread(file.fd, &last, 1, static_cast<off_t>(file.size - 1)) == 1 && last != '\n') {
    file.needs_fresh_line = true;
  }
  return file;
}

bool StreamFiles::write_all(int fd, const char* data, std::size_t size,
                            std::size_t& written) const {
  written = 0;
  while (written < size) {
    const ssize_t n = ops_.write(fd, data + written, size - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      errno = ENOSPC;  // a regular file that takes nothing has no room
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void StreamFiles::flush_file(const std::string& path, OpenFile& file) {
  const std::uint64_t lines = std::exchange(file.pending_lines, 0);
  if (file.fd < 0) {
    if (lines > 0 && on_loss_) on_loss_(path, lines, file.failure);
    return;
  }
  if (file.pending.empty()) return;
  std::size_t written = 0;
  bool ok = true;
  if (file.needs_fresh_line) {
    // If this newline fails, written is 0 and the whole batch counts as lost; if it succeeds, the
    // next write_all resets written, which then counts bytes of pending only.
    ok = write_all(file.fd, "\n", 1, written);
    if (ok) file.needs_fresh_line = false;
  }
  if (ok) ok = write_all(file.fd, file.pending.data(), file.pending.size(), written);
  if (ok) {
    file.pending.clear();
    return;
  }
  // Taken now, as fstat and ftruncate below may change errno.
  const std::string reason = std::strerror(errno);
  // Whole lines stay; the line cut short is cut back, so the next record
  // starts a line of its own.
  const std::size_t last_newline =
      written == 0 ? std::string::npos : file.pending.rfind('\n', written - 1);
  // With pending "aaa\nbbb\nccc\n" and 6 bytes written, the last newline written is at 3, so whole
  // is 4 and partial 2: two bytes are cut off, and bbb and ccc are lost.
  const std::size_t whole = last_newline == std::string::npos ? 0 : last_newline + 1;
  const std::size_t partial = written - whole;
  struct stat st {};
  const bool have_size = ::fstat(file.fd, &st) == 0;
  if (partial > 0) {
    const bool cut = have_size && static_cast<std::uint64_t>(st.st_size) >= partial &&
                     ::ftruncate(file.fd, st.st_size - static_cast<off_t>(partial)) == 0;
    if (cut) {
      st.st_size -= static_cast<off_t>(partial);
    } else {
      file.needs_fresh_line = true;
    }
  }
  const auto lost = static_cast<std::uint64_t>(
      std::count(file.pending.begin() + static_cast<std::ptrdiff_t>(whole), file.pending.end(),
                 '\n'));
  // Without a size from fstat, falls back to the size before this batch.
  file.size = have_size ? static_cast<std::uint64_t>(st.st_size) : file.size - file.pending.size();
  file.pending.clear();
  if (lost > 0 && on_loss_) on_loss_(path, lost, "write " + quoted_path(path) + ": " + reason);
}

// The entry keeps its old descriptor number, so callers must erase it before it is used again.
void StreamFiles::close_file(const std::string& path, OpenFile& file) {
  flush_file(path, file);
  if (file.fd >= 0) ::close(file.fd);
}

void StreamFiles::flush() {
  for (auto it = open_.begin(); it != open_.end();) {
    flush_file(it->first, it->second);
    // A failed open is tried again with the next batch.
    it = it->second.fd < 0 ? open_.erase(it) : std::next(it);
  }
}

void StreamFiles::close_all() {
  for (auto& [path, file] : open_) close_file(path, file);
  open_.clear();
}

}  // namespace qel::telemetry
