#pragma once

// FileOps whose calls that change the disk (open for writing, write, fsync,
// ftruncate, rename, unlink, link, clone, mkdir) are counted; the test picks
// one call to fail (fail_at), optionally a second and a third (also_fail_at,
// third_fail_at), or a call from which every change fails as if the process
// had died there (crash_at).
// Reads pass through uncounted unless count_reads() is set, which counts (and
// may fail) every open, read and pread too; fsync is counted but skipped,
// unless the injector sits over another seam (over()), which then performs
// it. A failed call sets errno to EIO, or to the error set with fail_with().

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/file_ops.h"

namespace qel::storage::test {

class FaultInjector {
 public:
  static constexpr long kNever = -1;

  // A FileOps that routes through this injector; the injector must outlive it.
  FileOps ops() { return over(FileOps::posix(), false); }
  // The same over `real` (another test seam), whose fsync runs when
  // `perform_fsync` is set.
  FileOps over(FileOps real, bool perform_fsync = true) {
    FileOps ops = real;
    ops.parallel_flush = false;  // one order of calls per run: the Nth call is always the same
    ops.open = [this, real](const char* path, int flags, mode_t mode) {
      const bool changes = (flags & (O_WRONLY | O_RDWR)) != 0;
      if ((changes || count_reads_) && !pass()) return fail();
      return real.open(path, flags, mode);
    };
    ops.read = [this, real](int fd, void* data, size_t length) -> ssize_t {
      return !count_reads_ || pass() ? real.read(fd, data, length) : fail();
    };
    ops.pread = [this, real](int fd, void* data, size_t length, off_t offset) -> ssize_t {
      return !count_reads_ || pass() ? real.pread(fd, data, length, offset) : fail();
    };
    ops.write = [this, real](int fd, const void* data, size_t length) -> ssize_t {
      return pass() ? real.write(fd, data, length) : fail();
    };
    ops.pwrite = [this, real](int fd, const void* data, size_t length, off_t offset) -> ssize_t {
      return pass() ? real.pwrite(fd, data, length, offset) : fail();
    };
    // Counted but not performed: these tests simulate failures and crashes
    // in-process, where the page cache already holds every write.
    ops.fsync = [this, real, perform_fsync](int fd) {
      if (!pass()) return fail();
      return perform_fsync ? real.fsync(fd) : 0;
    };
    ops.ftruncate = [this, real](int fd, off_t length) {
      return pass() ? real.ftruncate(fd, length) : fail();
    };
    ops.rename = [this, real](const char* from, const char* to) {
      const long call = calls_;
      if (!pass()) return fail();
      note_rename(call, to);
      return real.rename(from, to);
    };
    ops.unlink = [this, real](const char* path) { return pass() ? real.unlink(path) : fail(); };
    ops.link = [this, real](const char* from, const char* to) {
      return pass() ? real.link(from, to) : fail();
    };
    ops.mkdir = [this, real](const char* path, mode_t mode) {
      return pass() ? real.mkdir(path, mode) : fail();
    };
    ops.clone = [this, real](int dst, int src) { return pass() ? real.clone(dst, src) : fail(); };
    return ops;
  }

  void reset(long fail_at, long crash_at, long also_fail_at = kNever,
             long third_fail_at = kNever) {
    {
      std::lock_guard<std::mutex> lock(renames_mutex_);
      renames_.clear();
    }
    calls_ = 0;
    failures_ = 0;
    fail_at_ = fail_at;
    also_fail_at_ = also_fail_at;
    third_fail_at_ = third_fail_at;
    crash_at_ = crash_at;
  }
  void count_reads(bool on) { count_reads_ = on; }
  // The calls since the last reset that renamed a file onto a name
  // starting with `prefix`, in order.
  std::vector<long> renames_onto(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(renames_mutex_);
    std::vector<long> calls;
    for (const auto& [call, target] : renames_) {
      if (target.starts_with(prefix)) calls.push_back(call);
    }
    return calls;
  }
  void fail_with(int error) { error_ = error; }
  long calls() const { return calls_; }
  long failures() const { return failures_; }

 private:
  bool pass() {
    long n = calls_++;
    bool ok = n != fail_at_ && n != also_fail_at_ && n != third_fail_at_ &&
              (crash_at_ == kNever || n < crash_at_);
    if (!ok) ++failures_;
    return ok;
  }
  void note_rename(long call, const char* to) {
    std::lock_guard<std::mutex> lock(renames_mutex_);
    renames_.emplace_back(call, to);
  }
  int fail() const {
    errno = error_;
    return -1;
  }

  std::atomic<long> calls_{0};
  std::atomic<long> failures_{0};
  std::atomic<long> fail_at_{kNever};
  std::atomic<long> also_fail_at_{kNever};
  std::atomic<long> third_fail_at_{kNever};
  std::atomic<long> crash_at_{kNever};
  std::atomic<bool> count_reads_{false};
  std::atomic<int> error_{EIO};
  mutable std::mutex renames_mutex_;
  std::vector<std::pair<long, std::string>> renames_;
};

}  // namespace qel::storage::test
