/*
 * Binds the FileOps hooks to the Linux system calls: posix() builds a fresh table with its own set
 * of durable paths, while default_file_ops() hands out one shared table.
 */
#include "storage/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::storage {

FileOps FileOps::posix() {
  FileOps ops;
  ops.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
  ops.close = ::close;
  ops.write = ::write;
  ops.read = ::read;
  ops.pread = ::pread;
  ops.pwrite = ::pwrite;
  ops.fsync = ::fsync;
  ops.ftruncate = ::ftruncate;
  ops.rename = ::rename;
  ops.unlink = ::unlink;
  ops.link = ::link;
  ops.mkdir = ::mkdir;
  ops.clone = [](int dst_fd, int src_fd) { return ::ioctl(dst_fd, FICLONE, src_fd); };
  ops.durable_paths = std::make_shared<DurablePaths>();
  return ops;
}

const FileOps& default_file_ops() {
  // Built on the first call, once even when several threads race to it.
  static const FileOps ops = FileOps::posix();
  return ops;
}

}  // namespace qel::storage
