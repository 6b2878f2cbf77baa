#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "storage/file_ops.h"

namespace qel::storage {

// A block's body held open as it was when it was read: its first size()
// bytes, whatever is committed after. A write replaces a body by renaming a
// new file into its place and an append writes past the end in place (and
// cuts only what it wrote when undone), so the open file keeps the bytes a
// reader saw. Closed when the last holder lets go.
//
// Thread-safe: read_at may run on any thread, several at once.
class OpenBody {
 public:
  // Opens `path` for reading: the body, or null with `error` set (the
  // errno of the failed call; EINVAL for what is not a regular file).
  static std::shared_ptr<OpenBody> open(const std::filesystem::path& path, const FileOps& ops,
                                        int& error);
  ~OpenBody();
  OpenBody(const OpenBody&) = delete;
  OpenBody& operator=(const OpenBody&) = delete;

  std::uint64_t size() const { return size_; }
  // Reads exactly `length` bytes at `offset` (within size()): 0, or the
  // errno of the failed call (EIO for a body that ended early).
  int read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) const;

 private:
  OpenBody(int fd, std::uint64_t size, const FileOps& ops) : fd_(fd), size_(size), ops_(ops) {}

  const int fd_;
  const std::uint64_t size_;
  const FileOps ops_;
};

}  // namespace qel::storage
