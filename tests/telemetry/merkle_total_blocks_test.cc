#include "telemetry/merkle_total_blocks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>

#include "telemetry/merkle_roots.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::telemetry {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

struct TotalBlocksCase {
  const char* text;
  std::int64_t total_blocks;
};

TEST(MerkleRootsTotalBlocks, Table) {
  const TotalBlocksCase cases[] = {
      {"", 0},
      {"{\"total_blocks\":", 0},
      {"[1,2]", 0},
      {"5", 0},
      {"\"total_blocks\"", 0},
      {"{\"x\":1}", 0},
      {"{\"total_blocks\":42}", 42},
      {"{\"total_blocks\":-3}", -3},
      {"{\"total_blocks\":12.7}", 12},
      {"{\"total_blocks\":\"7\"}", 0},
      {"{\"total_blocks\":null}", 0},
      {"{\"total_blocks\":[7]}", 0},
      {"{\"total_blocks\":{\"n\":7}}", 0},
      // Counts beyond 64 bits are held at the range's ends.
      {"{\"total_blocks\":1e300}", INT64_MAX},
      {"{\"total_blocks\":-1e300}", INT64_MIN},
      {"{\"total_blocks\":18446744073709551615}", INT64_MAX},
      // Only the top-level member counts, wherever it comes.
      {"{\"a\":{\"total_blocks\":3},\"b\":[{\"total_blocks\":5}],\"total_blocks\":4}", 4},
      {"{\"a\":[1,{\"b\":\"total_blocks\"}],\"total_blocks\":9}", 9},
      // Broken text before the member refuses the file.
      {"garbage{\"total_blocks\":4}", 0},
      {"{\"a\":tru,\"total_blocks\":4}", 0},
      {"{\"a\":1 \"total_blocks\":4}", 0},
      // The read stops at the member: what follows is never looked at.
      {"{\"total_blocks\":6,\"roots\":[garbage", 6},
      {"{\"total_blocks\":6,\"total_blocks\":8}", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merkle_roots_total_blocks(std::string(c.text)), c.total_blocks) << c.text;
  }
}

// A rebuilt roots file: the count equals what a whole parse finds, and the
// read ends right after it, long before the roots.
TEST(MerkleRootsTotalBlocks, ReadsARebuiltFileOnlyUpToTheCount) {
  TempDir dir;
  for (const char* body : {"ab/cd/ef/01/23/45/67/8.9", "ab/cd/ef/01/23/45/67/8.a",
                           "10/cd/ef/01/23/45/67/8.9", "0123456789abcdef"}) {
    write_file(dir.path() + "/blocks/" + body, "body");
  }
  ASSERT_TRUE(storage::rebuild_merkle_roots(dir.path() + "/blocks", dir.path() + "/data"));
  const std::string text = testing::read_file(dir.path() + "/data/cache/merkle_roots.json");
  ASSERT_EQ(nlohmann::json::parse(text)["total_blocks"], 4);
  std::istringstream in(text);
  EXPECT_EQ(merkle_roots_total_blocks(in), 4);
  const auto stopped_at = static_cast<std::size_t>(in.tellg());
  EXPECT_LT(stopped_at, text.find("\"roots\""));
}

class MerkleTotalBlocksTest : public ::testing::Test {
 protected:
  std::string roots_path() const { return dir.path() + "/cache/merkle_roots.json"; }
  void replace_roots(const std::string& text) {
    write_file(roots_path() + ".new", text);
    fs::rename(roots_path() + ".new", roots_path());
  }

  TempDir dir;
  MerkleTotalBlocks count{dir.path()};
};

TEST_F(MerkleTotalBlocksTest, FollowsTheFileAcrossReplacements) {
  count.refresh();
  EXPECT_EQ(count.value(), 0);  // no file yet
  replace_roots("{\"total_blocks\":3}");
  count.refresh();
  EXPECT_EQ(count.value(), 3);
  replace_roots("{\"total_blocks\":4}");  // same size, new file
  count.refresh();
  EXPECT_EQ(count.value(), 4);
  replace_roots("not json at all");
  count.refresh();
  EXPECT_EQ(count.value(), 0);
  replace_roots("{\"total_blocks\":12}");
  count.refresh();
  EXPECT_EQ(count.value(), 12);
  fs::remove(roots_path());
  count.refresh();
  EXPECT_EQ(count.value(), 0);
}

TEST_F(MerkleTotalBlocksTest, NotARegularFileGivesZeroWithoutBlocking) {
  fs::create_directories(dir.path() + "/cache");
  ASSERT_EQ(::mkfifo(roots_path().c_str(), 0600), 0);  // opening it would wait for a writer
  count.refresh();
  EXPECT_EQ(count.value(), 0);
  fs::remove(roots_path());
  fs::create_directory(roots_path());
  count.refresh();
  EXPECT_EQ(count.value(), 0);
}

TEST(MerkleTotalBlocks, EmptyDataDirectoryGivesZero) {
  MerkleTotalBlocks count("");
  count.refresh();
  EXPECT_EQ(count.value(), 0);
}

}  // namespace
}  // namespace qel::telemetry
