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
// With fail_after_effect() a failing call (not a crashed one) first does
// what it was asked and only then reports failure, as network and FUSE
// file systems may (an open that fails so closes what it opened).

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
      if (!changes && !count_reads_) return real.open(path, flags, mode);
      const Verdict verdict = judge();
      if (verdict == Verdict::refuse) return fail();
      const int fd = real.open(path, flags, mode);
      if (verdict == Verdict::pass || fd < 0) return fd;
      real.close(fd);
      return fail();
    };
    ops.read = [this, real](int fd, void* data, size_t length) -> ssize_t {
      if (!count_reads_) return real.read(fd, data, length);
      return outcome(judge(), [&] { return real.read(fd, data, length); });
    };
    ops.pread = [this, real](int fd, void* data, size_t length, off_t offset) -> ssize_t {
      if (!count_reads_) return real.pread(fd, data, length, offset);
      return outcome(judge(), [&] { return real.pread(fd, data, length, offset); });
    };
    ops.write = [this, real](int fd, const void* data, size_t length) -> ssize_t {
      return outcome(judge(), [&] { return real.write(fd, data, length); });
    };
    ops.pwrite = [this, real](int fd, const void* data, size_t length, off_t offset) -> ssize_t {
      return outcome(judge(), [&] { return real.pwrite(fd, data, length, offset); });
    };
    // Counted but not performed: these tests simulate failures and crashes
    // in-process, where the page cache already holds every write.
    ops.fsync = [this, real, perform_fsync](int fd) {
      return outcome(judge(), [&] { return perform_fsync ? real.fsync(fd) : 0; });
    };
    ops.ftruncate = [this, real](int fd, off_t length) {
      return outcome(judge(), [&] { return real.ftruncate(fd, length); });
    };
    ops.rename = [this, real](const char* from, const char* to) {
      const long call = calls_;
      const Verdict verdict = judge();
      if (verdict != Verdict::refuse) note_rename(call, to);
      return outcome(verdict, [&] { return real.rename(from, to); });
    };
    ops.unlink = [this, real](const char* path) {
      return outcome(judge(), [&] { return real.unlink(path); });
    };
    ops.link = [this, real](const char* from, const char* to) {
      return outcome(judge(), [&] { return real.link(from, to); });
    };
    ops.mkdir = [this, real](const char* path, mode_t mode) {
      const long call = calls_;
      const Verdict verdict = judge();
      note_mkdir(call);
      return outcome(verdict, [&] { return real.mkdir(path, mode); });
    };
    ops.clone = [this, real](int dst, int src) {
      return outcome(judge(), [&] { return real.clone(dst, src); });
    };
    return ops;
  }

  void reset(long fail_at, long crash_at, long also_fail_at = kNever,
             long third_fail_at = kNever) {
    {
      std::lock_guard<std::mutex> lock(renames_mutex_);
      renames_.clear();
      mkdirs_.clear();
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
  // The calls since the last reset that were a mkdir, in order.
  std::vector<long> mkdirs() const {
    std::lock_guard<std::mutex> lock(renames_mutex_);
    return mkdirs_;
  }
  void fail_with(int error) { error_ = error; }
  // Failing calls (fail_at and the like, not crash_at) take effect first.
  void fail_after_effect(bool on) { after_effect_ = on; }
  long calls() const { return calls_; }
  long failures() const { return failures_; }

 private:
  enum class Verdict { pass, refuse, fail_after_effect };

  Verdict judge() {
    long n = calls_++;
    const bool crashed = crash_at_ != kNever && n >= crash_at_;
    const bool failing = n == fail_at_ || n == also_fail_at_ || n == third_fail_at_;
    if (!crashed && !failing) return Verdict::pass;
    ++failures_;
    return !crashed && after_effect_ ? Verdict::fail_after_effect : Verdict::refuse;
  }
  // The call's own result when it passes; otherwise -1 with errno, after
  // the call when the failure comes after its effect.
  template <typename Call>
  auto outcome(Verdict verdict, Call call) -> decltype(call()) {
    if (verdict == Verdict::pass) return call();
    if (verdict == Verdict::fail_after_effect) call();
    return fail();
  }
  void note_rename(long call, const char* to) {
    std::lock_guard<std::mutex> lock(renames_mutex_);
    renames_.emplace_back(call, to);
  }
  void note_mkdir(long call) {
    std::lock_guard<std::mutex> lock(renames_mutex_);
    mkdirs_.push_back(call);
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
  std::atomic<bool> after_effect_{false};
  std::atomic<int> error_{EIO};
  mutable std::mutex renames_mutex_;
  std::vector<std::pair<long, std::string>> renames_;  // guarded by renames_mutex_
  std::vector<long> mkdirs_;                            // guarded by renames_mutex_
};

}  // namespace qel::storage::test
