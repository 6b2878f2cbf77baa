#pragma once

// What identifies one state of a block's body file: the same file (device
// and inode), size, modification and change times. A body replaced or put
// back by a rename, or changed in place, has another stamp even at the same
// size.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qel::storage {

struct BodyStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const BodyStamp&) const = default;

  static BodyStamp of(const struct stat& st);
  // The stamp of the file at `path`; nothing when it is not a regular file.
  static std::optional<BodyStamp> of(const std::filesystem::path& path);
};

}  // namespace qel::storage
