// The store's roots at start: made and flushed into their parents in every
// supported layout, and a layout that cannot be made durable refused with
// the root, its path and the cause.

#include "storage/store_roots.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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
