// Which directories a run of the store takes for the operator's (durable,
// never flushed) and which for its own, whatever the places of its two
// roots: an outer root lies above the inner one and is still the store's.

#include "storage/durable_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "storage/durable_file.h"
#include "storage/file_ops.h"
#include "tests/storage/store_layouts.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;

using test::StoreLayout;

// Every layout, and one named with trailing slashes.
std::vector<StoreLayout> layouts() {
  std::vector<StoreLayout> all(std::begin(test::kStoreLayouts), std::end(test::kStoreLayouts));
  all.push_back({"BlocksInsideDataWithSlashes", "store/", "store/blocks/", ""});
  return all;
}

TEST(DurablePathsTest, OnlyADirectoryAboveARootAndInsideNoneIsTheOperators) {
  struct Row {
    const char* layout;
    const char* path;
    bool operators;
  };
  const Row rows[] = {
      {"SideBySide", "var", true},
      {"SideBySide", "", true},
      {"SideBySide", "var/data", false},
      {"SideBySide", "var/blocks/", false},
      {"SideBySide", "var/blocks/ab", false},
      {"SideBySide", "elsewhere", false},
      {"BlocksInsideData", "store", false},
      {"BlocksInsideData", "store/", false},
      {"BlocksInsideData", "store/blocks", false},
      {"BlocksInsideData", "", true},
      {"DataInsideBlocks", "store", false},
      {"DataInsideBlocks", "store/data", false},
      {"DataInsideBlocks", "", true},
      {"OneDirectory", "store", false},
      {"OneDirectory", "", true},
      {"BlocksInsideDataWithSlashes", "store", false},
      {"BlocksInsideDataWithSlashes", "store/blocks", false},
      {"BlocksInsideDataWithSlashes", "", true},
  };
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  for (const Row& row : rows) {
    const std::vector<StoreLayout> all = layouts();
    auto layout = std::find_if(all.begin(), all.end(),
                               [&](const StoreLayout& l) { return l.name == std::string(row.layout); });
    ASSERT_NE(layout, all.end()) << row.layout;
    DurablePaths paths;
    paths.restart({base / layout->data_dir, base / layout->blocks_dir});
    const std::string label = std::string(row.layout) + ": \"" + row.path + "\"";
    EXPECT_EQ(paths.known(base / row.path), row.operators) << label;
    if (row.operators) continue;
    // The store's own is known once flushed, however it is spelled.
    paths.note(base / row.path);
    EXPECT_TRUE(paths.known(base / row.path / "")) << label << ": noted";
    EXPECT_TRUE(paths.known(base / row.path / ".")) << label << ": noted";
    paths.forget();
    EXPECT_FALSE(paths.known(base / row.path)) << label << ": forgotten";
  }
}

TEST(DurablePathsTest, ARelativeRootMeetsAnAbsolutePathInsideIt) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path was = fs::current_path();
  fs::current_path(base);
  DurablePaths paths;
  paths.restart({"./store", base / "store" / "blocks"});
  EXPECT_FALSE(paths.known(base / "store")) << "the outer root, named relative";
  EXPECT_FALSE(paths.known("store/blocks")) << "the inner root, named relative";
  EXPECT_TRUE(paths.known(base));
  fs::current_path(was);
}

// Every root's entry is flushed into its parent when the store first relies
// on it, though found there (made before the store started, perhaps only in
// the page cache); nothing above the roots is flushed but a root's parent.
TEST(DurablePathsTest, EveryRootFoundThereIsFlushedIntoItsParentWhateverTheOtherRootsPlace) {
  auto without_slash = [](const fs::path& p) { return p.has_filename() ? p : p.parent_path(); };
  for (const StoreLayout& layout : layouts()) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path data = base / layout.data_dir;
    const fs::path blocks = base / layout.blocks_dir;
    fs::create_directories(data);
    fs::create_directories(blocks);
    std::set<fs::path> flushed;
    FileOps ops = FileOps::posix();
    ops.fsync = [&flushed](int fd) {
      flushed.insert(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)));
      return 0;
    };
    ops.durable_paths->restart({data, blocks});
    ASSERT_TRUE(make_directories(data / "sync", ops)) << layout.name;
    ASSERT_TRUE(make_directories(blocks / "ab", ops)) << layout.name;
    const fs::path data_root = without_slash(data);
    const fs::path blocks_root = without_slash(blocks);
    const std::set<fs::path> expected{data_root.parent_path(), blocks_root.parent_path(),
                                      data_root, blocks_root};
    EXPECT_EQ(flushed, expected) << layout.name;
  }
}

}  // namespace
}  // namespace qel::storage
