#pragma once

// FileOps whose reads of one chosen file fail: its open, or every pread on a
// descriptor opened for it, fails with the errno the test names (EMFILE,
// EIO...). Every other call is the POSIX one. Set the fault between
// operations; the calls may come from any thread.

#include <errno.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "storage/file_ops.h"

namespace qel::storage::test {

class ReadFaults {
 public:
  enum class At { open, read };

  // A FileOps that routes through these faults; they must outlive it.
  FileOps ops() {
    FileOps real = FileOps::posix();
    FileOps ops = real;
    ops.open = [this, real](const char* path, int flags, mode_t mode) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error_ != 0 && path_ == path && at_ == At::open) {
        errno = error_;
        return -1;
      }
      int fd = real.open(path, flags, mode);
      if (fd >= 0 && error_ != 0 && path_ == path) failing_fds_.insert(fd);
      return fd;
    };
    ops.pread = [this, real](int fd, void* data, size_t length, off_t offset) -> ssize_t {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failing_fds_.count(fd) != 0) {
          errno = error_;
          return -1;
        }
      }
      return real.pread(fd, data, length, offset);
    };
    ops.close = [this, real](int fd) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_fds_.erase(fd);
      }
      return real.close(fd);
    };
    return ops;
  }

  // From now on, reads of `path` fail at `at` with `error`.
  void fail(const std::filesystem::path& path, At at, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path.string();
    at_ = at;
    error_ = error;
    failing_fds_.clear();
  }
  void clear() { fail({}, At::open, 0); }

 private:
  std::mutex mutex_;
  std::string path_;
  At at_ = At::open;
  int error_ = 0;
  std::set<int> failing_fds_;
};

}  // namespace qel::storage::test
