// The store's roots at start: made and flushed into their parents in every
// supported layout, and a layout that cannot be made durable refused with
// the root, its path and the cause.

#include "storage/store_roots.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "storage/durable_file.h"
#include "tests/storage/store_layouts.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;

TEST(StoreRootsTest, BothRootsAreMadeAndFlushedIntoTheirParentsInEveryLayout) {
  for (const test::StoreLayout& row : test::kStoreLayouts) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    StoreSettings settings;
    settings.data_dir = (base / row.data_dir).string();
    settings.blocks_dir = (base / row.blocks_dir).string();
    std::set<fs::path> flushed;
    FileOps ops = FileOps::posix();
    ops.fsync = [&flushed](int fd) {
      flushed.insert(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)));
      return 0;
    };
    const StoreRootsOutcome roots = make_store_roots(settings, ops);
    ASSERT_TRUE(roots.ok) << row.name << ": " << roots.reason;
    for (const std::string& root : {settings.data_dir, settings.blocks_dir}) {
      fs::path normal = fs::path(root).lexically_normal();
      if (!normal.has_filename()) normal = normal.parent_path();
      EXPECT_TRUE(fs::is_directory(normal)) << row.name << " " << root;
      EXPECT_EQ(flushed.count(normal.parent_path()), 1u) << row.name << " " << root;
      EXPECT_TRUE(known_durable(normal, ops)) << row.name << " " << root;
    }
  }
}

// Roots spelt from inside the store, the node started there: the store's
// entry is flushed into the directory above it, never the store into itself
// (the parent of "." is not ".").
TEST(StoreRootsTest, RootsSpeltFromInsideAreFlushedIntoTheirRealParent) {
  for (const test::StoreLayout& row : test::kStartLayouts) {
    if (row.run_in == nullptr) continue;
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path store = base / "store";
    fs::create_directories(base / row.run_in);
    const fs::path before = fs::current_path();
    fs::current_path(base / row.run_in);
    StoreSettings settings;
    settings.data_dir = row.data_dir;
    settings.blocks_dir = row.blocks_dir;
    std::vector<fs::path> flushed;
    FileOps ops = FileOps::posix();
    ops.fsync = [&flushed](int fd) {
      flushed.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)));
      return 0;
    };
    const StoreRootsOutcome roots = make_store_roots(settings, ops);
    fs::current_path(before);
    ASSERT_TRUE(roots.ok) << row.name << ": " << roots.reason;
    EXPECT_GE(std::count(flushed.begin(), flushed.end(), base), 1) << row.name;
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), store), 0) << row.name;
    EXPECT_TRUE(known_durable(store, ops)) << row.name;
  }
}

// Roots whose parent the node may open and flush, under a directory it may
// not open (x at 0711 for a node of another user): the roots are made
// durable and served; the directory above is the operator's, named once,
// whether the caller brought durable paths of its own or none.
TEST(StoreRootsTest, AnAncestorTheNodeMayNotOpenDoesNotStopTheStart) {
  for (const bool store_paths : {false, true}) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path closed = base / "x";
    const fs::path parent = closed / "w";
    fs::create_directories(parent / "data");
    StoreSettings settings;
    settings.data_dir = (parent / "data").string();
    settings.blocks_dir = (parent / "blocks").string();
    FileOps ops = FileOps::posix();
    if (store_paths) ops.durable_paths->restart({settings.data_dir, settings.blocks_dir});
    std::set<fs::path> flushed;
    ops.open = [closed](const char* path, int flags, mode_t mode) {
      if (closed == path) {
        errno = EACCES;
        return -1;
      }
      return ::open(path, flags, mode);
    };
    ops.fsync = [&flushed](int fd) {
      flushed.insert(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)));
      return 0;
    };
    const StoreRootsOutcome roots = make_store_roots(settings, ops);
    ASSERT_TRUE(roots.ok) << roots.reason;
    EXPECT_TRUE(fs::is_directory(settings.blocks_dir));
    EXPECT_EQ(flushed.count(parent), 1u) << "the roots' own parent";
    EXPECT_EQ(flushed.count(closed), 0u);
    EXPECT_EQ(roots.unflushed_above,
              quoted_path(closed.string()) + ": Permission denied (above storage.data_dir)");
  }
}

TEST(StoreRootsTest, ALayoutThatCannotBeMadeDurableIsRefusedWithItsCause) {
  struct Row {
    const char* name;
    const char* key;  // the root refused
    const char* cause;
  };
  const Row rows[] = {
      {"blocks under a regular file", "storage.blocks_dir", "Not a directory"},
      {"data's parent cannot be flushed", "storage.data_dir", "Input/output error"},
      {"blocks cannot be made", "storage.blocks_dir", "Permission denied"},
  };
  for (const Row& row : rows) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    StoreSettings settings;
    settings.data_dir = (base / "var" / "data").string();
    settings.blocks_dir = (base / "var" / "blocks").string();
    FileOps ops = FileOps::posix();
    const std::string name = row.name;
    fs::path refused = settings.blocks_dir;
    if (name == "blocks under a regular file") {
      std::ofstream(base / "file") << "x";
      settings.blocks_dir = (base / "file" / "blocks").string();
      refused = settings.blocks_dir;
    } else if (name == "data's parent cannot be flushed") {
      ops.fsync = [](int) {
        errno = EIO;
        return -1;
      };
      refused = settings.data_dir;
    } else {
      ops.mkdir = [blocks = settings.blocks_dir](const char* path, mode_t mode) {
        if (blocks == path) {
          errno = EACCES;
          return -1;
        }
        return ::mkdir(path, mode);
      };
    }
    const StoreRootsOutcome roots = make_store_roots(settings, ops);
    EXPECT_FALSE(roots.ok) << row.name;
    EXPECT_EQ(roots.reason, std::string(row.key) + " " + quoted_path(refused) +
                                " cannot be made durable: " + row.cause)
        << row.name;
  }
}

}  // namespace
}  // namespace qel::storage
