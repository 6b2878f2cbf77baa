/*
 * Puts new content in place through a temporary file and a rename, so whoever opens path finds
 * either the old content or the new, whole. Both paths must be on one file system, as rename does
 * not cross from one to another.
 */
#include "telemetry/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "telemetry/jsonl_files.h"

namespace qel::telemetry {
namespace {

bool fail(const std::string& temp_path, std::string* error, std::string what) {
  ::unlink(temp_path.c_str());
  if (error) *error = std::move(what);
  return false;
}

bool write_all(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& temp_path,
                  const std::string& content, std::string* error) {
  // A leftover temporary file may carry a wider mode; start from a new one.
  ::unlink(temp_path.c_str());
  const int fd =
      ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kTelemetryFileMode);
  // The reason is built before fail runs, so its unlink cannot change the errno reported.
  if (fd < 0) return fail(temp_path, error, std::string("open: ") + std::strerror(errno));
  const bool written = write_all(fd, content);
  // Closed even after a failed write, so the descriptor does not leak; close itself can report a
  // late write error.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return fail(temp_path, error, "write");
  if (std::rename(temp_path.c_str(), path.c_str()) != 0) {
    return fail(temp_path, error, std::string("rename: ") + std::strerror(errno));
  }
  return true;
}

}  // namespace qel::telemetry
