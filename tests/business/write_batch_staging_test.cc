// Staging of binary write batches: names the node chooses, private modes,
// no re-creation of a removed file, and cleanup on every end.

#include "business/write_batch_staging.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/storage/temp_dir.h"

namespace qel::business {
namespace {

namespace fs = std::filesystem;

// Exercises the per-batch staging directories on a real file system. After a name table, the
// fixture creates staging objects under one data directory inside a TempDir; the tests make item
// files by slot number, write to them, hand some over, and then look at the disk to see what is
// left. Dropping the last shared pointer is itself a cleanup under test, so a test that needs its
// batch to stay on disk holds on to the pointer.
TEST(SafeFileComponent, KeepsOnlyLettersDigitsUnderscoreAndDash) {
  // Replacement goes byte by byte: the two-byte UTF-8 sequence gives two underscores, and ".."
  // gives "__", which no longer names a parent directory. Empty input becomes "item".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "item"},
      {"batch-01_A", "batch-01_A"},
      {"a/b", "a_b"},
      {"..", "__"},
      {".", "_"},
      {"x.y", "x_y"},
      {"\xc3\xa9", "__"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(safe_file_component(input), expected) << input;
  }
}

mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a failed stat reads as mode 0 and fails the comparisons with 0700 and 0600.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class StagingTest : public ::testing::Test {
 protected:
  std::shared_ptr<WriteBatchStaging> make(const std::string& session_id = "ab12") {
    std::string error;
    auto staging = WriteBatchStaging::create(data_dir(), session_id, error);
    EXPECT_TRUE(staging) << error;
    return staging;
  }
  std::string data_dir() const { return (dir_.path() / "data").string(); }
  std::size_t batch_dirs() const {
    std::size_t count = 0;
    // With an error code, a root that does not exist yet counts as zero directories instead of
    // throwing.
    std::error_code ec;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator(WriteBatchStaging::root(data_dir()), ec)) {
      ++count;
    }
    return count;
  }

  storage::test::TempDir dir_;
};

TEST_F(StagingTest, BatchesOfOneConnectionGetPrivateDirectoriesAndFiles) {
  auto first = make("../evil");
  auto second = make("../evil");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->directory(), second->directory());
  EXPECT_EQ(fs::path(first->directory()).parent_path(), fs::path(WriteBatchStaging::root(data_dir())));
  // Each of the three bytes of "../" becomes an underscore; what follows the dash has to differ,
  // since both batches use the same session id.
  EXPECT_EQ(fs::path(first->directory()).filename().string().rfind("___evil-", 0), 0u);
  EXPECT_EQ(mode_of(first->directory()), 0700u);
  ASSERT_TRUE(first->create_item_file(0));
  EXPECT_EQ(mode_of(first->item_path(0)), 0600u);
  EXPECT_EQ(fs::path(first->item_path(0)).filename(), "0.body");
  // Exclusive: a slot's file is made once.
  EXPECT_FALSE(first->create_item_file(0));
}

TEST_F(StagingTest, WritesGoAtTheirOffsetAndNeverRecreateARemovedFile) {
  auto staging = make();
  ASSERT_TRUE(staging->create_item_file(3));
  const std::string body = "hello world";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  ASSERT_TRUE(staging->write_at(3, 0, bytes, 5));
  ASSERT_TRUE(staging->write_at(3, 5, bytes + 5, body.size() - 5));
  std::ifstream in(staging->item_path(3), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);

  fs::remove(staging->item_path(3));
  // The offset continues exactly where the body ended, so the missing file is what makes this
  // write fail.
  EXPECT_FALSE(staging->write_at(3, body.size(), bytes, 1));
  EXPECT_FALSE(fs::exists(staging->item_path(3)));
}

TEST_F(StagingTest, LastOwnerRemovesOwnedFilesAndTheDirectoryButNotHandedOnes) {
  auto staging = make();
  ASSERT_TRUE(staging->create_item_file(0));
  ASSERT_TRUE(staging->create_item_file(1));
  // Copied now, because the object that knows the path is gone after the reset.
  const std::string directory = staging->directory();
  // The store now owns slot 1's file: it moves it away.
  const std::string handed = staging->hand_over(1);
  // Moving the file out before the reset leaves nothing foreign in the directory, so it can go
  // too.
  fs::rename(handed, dir_.path() / "moved");
  staging.reset();
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_TRUE(fs::exists(dir_.path() / "moved"));
}

TEST_F(StagingTest, RemoveAllLeavesTheDirectoryWhileAHandedFileIsStillThere) {
  auto staging = make();
  ASSERT_TRUE(staging->create_item_file(0));
  ASSERT_TRUE(staging->create_item_file(1));
  const std::string handed = staging->hand_over(1);
  staging->remove_all();
  EXPECT_FALSE(fs::exists(staging->item_path(0)));
  EXPECT_TRUE(fs::exists(handed));
  staging->remove_all();  // twice changes nothing
  EXPECT_TRUE(fs::exists(handed));
}

TEST_F(StagingTest, SweepRemovesEveryLeftoverBatch) {
  auto one = make();
  auto two = make();
  ASSERT_TRUE(one->create_item_file(0));
  ASSERT_TRUE(two->create_item_file(0));
  EXPECT_EQ(batch_dirs(), 2u);
  // Two item files and two directories make 4; without a set of open batches, even those still
  // held here are swept.
  EXPECT_EQ(WriteBatchStaging::sweep(data_dir()), 4u);
  EXPECT_EQ(batch_dirs(), 0u);
  EXPECT_EQ(WriteBatchStaging::sweep((dir_.path() / "absent").string()), 0u);
}

// A process that drained and resumes sweeps what an earlier writer left,
// but its own batches that are still open stay, files and all; once one
// ends, its directory is no longer spared.
TEST_F(StagingTest, SweepSparesTheOpenBatchesOfThisProcess) {
  auto open = std::make_shared<StagingDirectorySet>();
  std::string error;
  auto own = WriteBatchStaging::create(data_dir(), "own", error, open);
  ASSERT_TRUE(own) << error;
  ASSERT_TRUE(own->create_item_file(0));
  auto leftover = make();
  ASSERT_TRUE(leftover->create_item_file(0));
  // Only the batch made without the set goes: its file and its directory make 2.
  EXPECT_EQ(WriteBatchStaging::sweep(data_dir(), open.get()), 2u);
  EXPECT_EQ(batch_dirs(), 1u);
  EXPECT_TRUE(fs::exists(own->item_path(0)));

  const std::string directory = own->directory();
  own.reset();
  EXPECT_FALSE(open->contains(directory));
}

}  // namespace
}  // namespace qel::business
