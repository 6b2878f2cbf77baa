#include "telemetry/stream_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include "telemetry/jsonl_files.h"

namespace qel::telemetry {

StreamFiles::StreamFiles(std::uint64_t max_bytes, std::uint32_t rotate_count)
    : max_bytes_(max_bytes), rotate_count_(rotate_count) {}

StreamFiles::~StreamFiles() { close_all(); }

void StreamFiles::append(const std::string& path, const std::string& line) {
  auto it = open_.find(path);
  if (it != open_.end() && rotate_count_ > 0 && it->second.size >= max_bytes_) {
    flush_file(it->second);
    ::close(it->second.fd);
    open_.erase(it);
    it = open_.end();
  }
  if (it == open_.end()) {
    rotate_if_needed(path, max_bytes_, rotate_count_);
    const int fd = open_for_append(path);
    if (fd < 0) return;
    struct stat st {};
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    it = open_.emplace(path, OpenFile{fd, size, {}}).first;
  }
  it->second.pending += line;
  it->second.size += line.size();
}

void StreamFiles::flush_file(OpenFile& file) {
  if (file.pending.empty()) return;
  // A short write is not retried: telemetry is best effort.
  const ssize_t written = ::write(file.fd, file.pending.data(), file.pending.size());
  const std::uint64_t lost =
      file.pending.size() - (written > 0 ? static_cast<std::uint64_t>(written) : 0);
  file.size -= lost;
  file.pending.clear();
}

void StreamFiles::flush() {
  for (auto& [path, file] : open_) flush_file(file);
}

void StreamFiles::close_all() {
  for (auto& [path, file] : open_) {
    flush_file(file);
    ::close(file.fd);
  }
  open_.clear();
}

}  // namespace qel::telemetry
