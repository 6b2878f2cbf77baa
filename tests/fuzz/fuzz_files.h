#pragma once

// Scratch files for the fuzz targets that hand their input to a reader of
// files. Header-only: every target is its own program.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/file_ops.h"
#include "storage/storage_config.h"

namespace qel::fuzz {

// A new directory under $TMPDIR (else /tmp) named after `name`, removed with
// everything in it when the program exits. Call once, from
// LLVMFuzzerInitialize; aborts when the directory cannot be made.
inline const std::string& scratch_dir(const char* name) {
  static std::string dir;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qel-" +
                        name + "-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return dir;
}

// Replaces the file at `path` (its directory must exist) with `bytes`;
// aborts on any failure, which would say nothing about the reader.
inline void write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The store's file operations without fsync: nothing a target writes has to
// reach the disk, and a synced start-up takes a hundred times longer.
inline storage::FileOps unsynced_file_ops() {
  storage::FileOps ops = storage::FileOps::posix();
  ops.fsync = [](int) { return 0; };
  return ops;
}

// A store configuration on empty directories "blocks" and "data" under
// `root` (whatever an earlier input left there is removed first).
inline StorageConfig empty_store_config(const std::string& root) {
  StorageConfig config;
  config.blocks_dir = root + "/blocks";
  config.data_dir = root + "/data";
  config.max_block_bytes = 1 << 16;
  std::error_code ec;
  std::filesystem::remove_all(config.blocks_dir, ec);
  std::filesystem::remove_all(config.data_dir, ec);
  std::filesystem::create_directories(config.blocks_dir);
  std::filesystem::create_directories(config.data_dir);
  return config;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace qel::fuzz
