/*
 * Checks the mapping between block ids and file paths in both directions, which directories a walk
 * of the blocks leaves alone, and how a meta chain link is recognised in a buffer and at a file's
 * tail. The tests are independent of each other, and only the tail test writes files. Refused
 * input gives an empty path or an empty id, not an error, so a caller has to test for empty.
 */
#include "storage/block_layout.h"

#include <gtest/gtest.h>

#include "tests/storage/store_test_data.h"

#include "storage/storage_records.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::meta_chain_link;

TEST(BlockLayoutTest, BodyPathNestsSevenPairsAndALeaf) {
  // The last two digits do not form a directory: "ef" becomes the file name "e.f" below the seven
  // pairs "01" to "cd".
  EXPECT_EQ(block_body_path("/b", "0123456789abcdef"), fs::path("/b/01/23/45/67/89/ab/cd/e.f"));
  EXPECT_EQ(manifest_path(block_body_path("/b", "0123456789abcdef")),
            fs::path("/b/01/23/45/67/89/ab/cd/e.f.manifest"));
  // One digit short, one too many, upper case, empty, and a 16-character string that passes on
  // length and must fail on its characters.
  for (const char* bad : {"0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "",
                          "../3456789abcdef"}) {
    EXPECT_TRUE(block_body_path("/b", bad).empty()) << bad;
  }
}

TEST(BlockLayoutTest, SyncDirectories) {
  EXPECT_EQ(commits_dir("/d"), fs::path("/d/sync/commits"));
  EXPECT_EQ(outbox_dir("/d"), fs::path("/d/sync/outbox"));
  EXPECT_EQ(chunks_dir("/d"), fs::path("/d/sync/chunks"));
  EXPECT_EQ(inbox_dir("/d"), fs::path("/d/sync/inbox"));
}

TEST(BlockLayoutTest, BlockIdFromBodyPath) {
  struct Case {
    const char* file;
    const char* id;
  };
  // Both the nested and the flat form give an id, and extra directories above the seven pairs are
  // ignored. Suffixed names, a missing pair (14 digits) and a three-digit component give none.
  const Case cases[] = {
      {"/b/01/23/45/67/89/ab/cd/e.f", "0123456789abcdef"},
      {"/b/0123456789abcdef", "0123456789abcdef"},
      {"/b/x/01/23/45/67/89/ab/cd/e.f", "0123456789abcdef"},
      {"/b/01/23/45/67/89/ab/cd/e.f.manifest", ""},
      {"/b/01/23/45/67/89/ab/cd/e.f.tmp.1a2b", ""},
      {"/b/23/45/67/89/ab/cd/e.f", ""},
      {"/b/012/23/45/67/89/ab/cd/e.f", ""},
      {"/b/01/23/45/67/89/AB/cd/e.f", ""},
      {"/b/0123456789ABCDEF", ""},
      {"/b/notes.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(block_id_from_body_path("/b", c.file), c.id) << c.file;
}

// A walk of the blocks directory leaves a data directory nested in it (or
// one with it) to the data directory's own sweeps.
TEST(BlockLayoutTest, DataDirectoryWithinTheBlocksIsNotWalkedAsBlocks) {
  struct Case {
    const char* data_dir;
    const char* dir;
    bool data;
  };
  // With "/s" holding both kinds, a lowercase hex pair such as "ab" is walked as blocks while "AB"
  // and "sync" are data. "/s/da" is a mere string prefix of "/s/data", and an exact match is data
  // even when named "ab".
  const Case cases[] = {
      {"/s/data", "/s/data", true},     {"/s/data/", "/s/data", true},
      {"/s/data", "/s/data/", true},    {"/s/data", "/s/data/sync", true},
      {"/s", "/s/sync", true},          {"/s", "/s/spill", true},
      {"/s", "/s/ab", false},           {"/s", "/s/AB", true},
      {"/s/", "/s/ab/cd", false},       {"/s/data", "/s/blocks/01", false},
      {"/s/data", "/s/da", false},      {"/s/ab", "/s/ab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_data_not_blocks(c.data_dir, c.dir), c.data) << c.data_dir << " " << c.dir;
  }
}

TEST(BlockLayoutTest, CommitIdMustBeSixtyFourLowercaseHex) {
  EXPECT_TRUE(is_valid_commit_id(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_commit_id(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_commit_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_commit_id(std::string(64, 'A')));
  // The path part has 22 characters, so with 42 more the length is a valid 64 and only the
  // character check can refuse it.
  EXPECT_FALSE(is_valid_commit_id("../../../../etc/passwd" + std::string(42, 'a')));
}


TEST(BlockLayoutTest, MetaChainLinkRecognition) {
  Bytes link = meta_chain_link();
  EXPECT_TRUE(is_meta_chain_link(link.data(), link.size()));
  Bytes longer = link;
  // One leading byte fails the whole-buffer check but not the suffix check.
  longer.insert(longer.begin(), 0x00);
  EXPECT_FALSE(is_meta_chain_link(longer.data(), longer.size()));
  EXPECT_TRUE(ends_with_meta_chain_link(longer.data(), longer.size()));
  Bytes broken = link;
  broken[100] = 0xEE;
  EXPECT_FALSE(is_meta_chain_link(broken.data(), broken.size()));
  EXPECT_TRUE(is_meta_zone_block("fffc000000000000"));
  EXPECT_FALSE(is_meta_zone_block("fffd000000000000"));
}

TEST(BlockLayoutTest, FileTailTest) {
  test::TempDir dir;
  Bytes link = meta_chain_link();
  Bytes body(5 + link.size(), 0x01);
  std::copy(link.begin(), link.end(), body.begin() + 5);
  dir.write_file("sealed", body);
  // One byte shorter than a link, so no tail of that length exists.
  dir.write_file("short", Bytes(link.begin() + 1, link.end()));
  EXPECT_TRUE(file_ends_with_meta_chain_link(dir.path() / "sealed"));
  EXPECT_FALSE(file_ends_with_meta_chain_link(dir.path() / "short"));
  EXPECT_FALSE(file_ends_with_meta_chain_link(dir.path() / "missing"));
}

}  // namespace
}  // namespace qel::storage
