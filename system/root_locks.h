#pragma once

// A lock of its own on each directory of the store a writer writes (the data
// and blocks directories): a file in the directory, flocked by the writer for
// as long as it writes, naming its pid (pid_lock_file.h). A root is one
// directory however its path is spelt (links, mounts, "."): the file is. Two writers never share a root,
// whatever their writer locks are called; the same directory named twice
// (one directory for both roots) is locked once. A process that dies loses
// its locks with it.
//
// Not thread-safe: its owner (the runtime control) takes and gives up the
// locks under its own mutex.

#include <string>
#include <vector>

namespace qel::system {

struct StoreRoot {
  std::string key;   // the configuration key, e.g. "storage.blocks_dir"
  std::string path;  // as configured
};

class RootLocks {
 public:
  // The lock file's name in each root.
  static constexpr const char* kFileName = ".writer-root.lock";

  explicit RootLocks(std::vector<StoreRoot> roots) : roots_(std::move(roots)) {}
  ~RootLocks() { release(); }
  RootLocks(const RootLocks&) = delete;
  RootLocks& operator=(const RootLocks&) = delete;

  // Takes every root's lock without waiting, and writes this process's pid
  // into each. "" when all are held (or were already); else why not, with
  // none of them held: `store root busy: storage.blocks_dir "var/blocks" is
  // held by another writer (pid 4242)` (the pid when the holder's file
  // reads as one), or `store root lock: <key> "<path>": <what failed>`.
  std::string acquire();
  void release();
  bool held() const { return !fds_.empty(); }

  // `storage.data_dir "var/data" and storage.blocks_dir "var/blocks"`.
  std::string named_roots() const;
  // `store root busy: <named> is held by another writer (pid <pid>)`, the
  // pid part only when known.
  static std::string busy_text(const std::string& named, const std::string& holder_pid);

 private:
  const std::vector<StoreRoot> roots_;
  std::vector<int> fds_;
};

}  // namespace qel::system
