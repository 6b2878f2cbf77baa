#pragma once

// Whole small disks for the sweeps that recover many of them: a store's
// files as one value (a tree) to compare or to write out again, the scratch
// place for them, and the file operations recovery runs with on them.

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "storage/durable_file.h"
#include "storage/file_ops.h"
#include "storage/storage_records.h"

namespace qel::storage::test {

// Every file and directory under a root: relative path to bytes (nothing
// for a directory).
using DiskTree = std::map<std::string, std::optional<Bytes>>;

// `skipped`: a relative path left out with everything under it.
inline DiskTree tree_of(const std::filesystem::path& root, const std::string& skipped = "") {
  DiskTree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string path = std::filesystem::relative(entry.path(), root).string();
    if (!skipped.empty() && (path == skipped || path.rfind(skipped + "/", 0) == 0)) continue;
    if (entry.is_directory()) {
      tree[path] = std::nullopt;
    } else {
      tree[path] = read_file_bytes(entry.path()).value_or(Bytes{});
    }
  }
  return tree;
}

// The paths where two trees differ, one a line ("" when they are equal).
inline std::string tree_difference(const DiskTree& actual, const DiskTree& expected) {
  std::string lines;
  auto describe = [](const std::optional<Bytes>* node) -> std::string {
    if (node == nullptr) return "absent";
    if (!*node) return "a directory";
    return std::to_string((*node)->size()) + " bytes";
  };
  std::set<std::string> paths;
  for (const auto& [path, node] : actual) paths.insert(path);
  for (const auto& [path, node] : expected) paths.insert(path);
  for (const auto& path : paths) {
    auto a = actual.find(path);
    auto e = expected.find(path);
    const std::optional<Bytes>* an = a == actual.end() ? nullptr : &a->second;
    const std::optional<Bytes>* en = e == expected.end() ? nullptr : &e->second;
    if (an != nullptr && en != nullptr && *an == *en) continue;
    lines += path + ": " + describe(an) + ", expected " + describe(en);
    if (an != nullptr && en != nullptr && *an && *en) {
      auto text = [](const Bytes& bytes) {
        return std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 300));
      };
      lines += "\n  " + text(**an) + "\n  expected " + text(**en);
    }
    lines += "\n";
  }
  return lines;
}

// Replaces everything under `root` with `tree`.
inline void put_tree(const DiskTree& tree, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  for (const auto& [path, bytes] : tree) {
    if (!bytes) {
      fs::create_directories(root / path);
      continue;
    }
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
  }
}

// Recovery on an image needs no real flushes: its own durability is not
// what is measured there.
inline FileOps without_flushes() {
  FileOps ops = FileOps::posix();
  ops.fsync = [](int) { return 0; };
  return ops;
}

// The same, but opens of `target` (or, with `temporaries`, of its temporary
// siblings) that create or write fail with `error`: always, or while
// `*failing` holds when it is given (it must outlive the ops).
inline FileOps failing_write_opens(const std::filesystem::path& target, int error,
                                   bool temporaries,
                                   const std::atomic<bool>* failing = nullptr) {
  FileOps ops = without_flushes();
  FileOps real = FileOps::posix();
  const std::string path = target.string();
  ops.open = [real, path, error, temporaries, failing](const char* p, int flags, mode_t mode) {
    const std::string opened = p;
    const bool hit = temporaries ? opened.rfind(path + ".tmp.", 0) == 0 : opened == path;
    if (hit && (flags & (O_WRONLY | O_RDWR)) != 0 && (failing == nullptr || failing->load())) {
      errno = error;
      return -1;
    }
    return real.open(p, flags, mode);
  };
  return ops;
}

// Hundreds of small disk images: in memory where the machine has a tmpfs.
inline std::filesystem::path scratch_parent() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                        : std::filesystem::path();
}

}  // namespace qel::storage::test
