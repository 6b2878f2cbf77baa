#pragma once

// The one seam between the store and the file system calls that decide
// durability. Defaults are the POSIX calls; tests replace a hook to fail the
// Nth fsync or rename, or to record what reached the disk. Every durable
// write of the store goes through a FileOps passed down from its owner.

#include <sys/types.h>

#include <functional>
#include <memory>

#include "storage/durable_paths.h"

namespace qel::storage {

struct FileOps {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<int(int fd)> close;
  std::function<ssize_t(int fd, const void* data, size_t length)> write;
  std::function<ssize_t(int fd, void* data, size_t length)> read;
  std::function<ssize_t(int fd, void* data, size_t length, off_t offset)> pread;
  std::function<ssize_t(int fd, const void* data, size_t length, off_t offset)> pwrite;
  std::function<int(int fd)> fsync;
  std::function<int(int fd, off_t length)> ftruncate;
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* path)> unlink;
  // A second name for an existing file (link(2)).
  std::function<int(const char* from, const char* to)> link;
  std::function<int(const char* path, mode_t mode)> mkdir;
  // Reflink clone of src_fd into dst_fd (ioctl FICLONE).
  std::function<int(int dst_fd, int src_fd)> clone;
  // false: the flushes of a round run one at a time, in request order, on a
  // caller's thread, so a seam that records calls sees one order per run.
  bool parallel_flush = true;
  // What the run using these calls made durable itself (durable_paths.h);
  // copies share it. Without one nothing found on disk counts as durable.
  std::shared_ptr<DurablePaths> durable_paths;

  // Every hook set to its POSIX call, with a set of durable paths of its own.
  static FileOps posix();
};

// A shared POSIX instance for callers without a seam of their own: its hooks
// never change; its durable paths are shared by all of them.
const FileOps& default_file_ops();

}  // namespace qel::storage
