#pragma once

// The paths one run of the store made durable itself: a directory whose
// entry it flushed into its parent (and every directory's above it, up to
// the store's roots), a file whose entry it flushed. The roots (the data
// and blocks directories) and everything inside either are the store's,
// flushed like any directory of it, whether the roots sit side by side,
// one inside the other or are one directory; only a directory above a
// root and inside none is the operator's. Paths are compared as written,
// made absolute and normal ("a/b/" and "a/b" are one): a symbolic link
// among them is taken for the directory it is. Anything else found on
// disk may be there only in the page cache (a change that failed before its
// flush, a mkdir that reported failure once it was done, a process that died
// without a power cut), so it is flushed before a change relies on it.
// Bounded: past kMaxPaths everything is forgotten and flushed again when
// next relied on. Every call is thread-safe.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace qel::storage {

class DurablePaths {
 public:
  static constexpr std::size_t kMaxPaths = 1 << 16;

  // Whether this run flushed `path`'s entry, or `path` is a directory above
  // a root and inside none (the operator's, taken as durable). A root, or a
  // path inside one, is known only once noted.
  bool known(const std::filesystem::path& path) const;
  // `path`'s entry was flushed, and every directory above it is durable.
  void note(const std::filesystem::path& path);
  // A new run: forgets every path noted and takes `roots` (the store's data
  // and blocks directories; an empty one is ignored). A root itself is
  // flushed into its parent like any directory of the store; a directory
  // above a root and inside none is not.
  void restart(std::vector<std::filesystem::path> roots);
  // Whether restart() gave it any root.
  bool has_roots() const;
  // A new run on the same roots (the writer lock taken again: another writer
  // may have run in between).
  void forget();

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> paths_;  // guarded by mutex_
  std::vector<std::string> roots_;         // guarded by mutex_
};

}  // namespace qel::storage
