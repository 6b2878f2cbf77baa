/*
 * Checks the rebuild of the Merkle roots file on real directories, and the digest and name
 * functions beneath it. Trees get fixed sizes and modification times and the rebuild gets a fixed
 * clock, so the output can be compared byte by byte, once with a stored file and once with a
 * slower whole-tree construction. The later tests cover what ends a rebuild early: bad
 * directories, a stop request or a lock held elsewhere. After these the old roots file must be
 * unchanged and no temporary file left, while the lock file remains.
 */
#include "telemetry/merkle_roots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "telemetry/merkle_digest.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;
using qel::telemetry::testing::read_file;
using qel::telemetry::testing::TempDir;
using qel::telemetry::testing::write_file;

const std::string kExpected =
    std::string(QEL_SOURCE_DIR) + "/tests/telemetry/fixtures/merkle/expected_roots.json";

// Sets access and modification time alike, to whole seconds. A link is not followed, so its target
// would keep its own time.
void set_mtime(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void put_block(const std::string& path, const std::string& content, std::int64_t mtime) {
  // The content goes first, because writing it would set the modification time to now.
  write_file(path, content);
  set_mtime(path, mtime);
}

// Fixes updated_at, the one value in the roots file that would otherwise differ from run to run.
MerkleRebuildOptions fixed_clock() {
  MerkleRebuildOptions o;
  o.unix_now = [] { return std::int64_t{1800000000}; };
  return o;
}

// The tree that fixtures/merkle/make_expected.sh describes.
class MerkleFixture : public ::testing::Test {
 protected:
  MerkleFixture() {
    put_block(blocks() + "/0123456789abcdef", "hello", 1700000000);
    // A block's 16 hex digits may be spread over the path: seven directories of two digits, then
    // the last two as 8.9. With the flat file above and the empty one below there are three
    // blocks, of 5, 3 and 0 bytes.
    put_block(blocks() + "/ab/cd/ef/01/23/45/67/8.9", "abc", 1700000100);
    put_block(blocks() + "/AB/CD/EF/01/23/45/67/A.B", "", 1700000200);
    // An empty directory, to cover a root without blocks.
    fs::create_directories(blocks() + "/ff");
    // Not blocks: a manifest, temporary files, bad names.
    write_file(blocks() + "/ab/cd/ef/01/23/45/67/8.9.manifest", "{}");
    write_file(blocks() + "/ab/cd/ef/01/23/45/67/8.9.tmp.1", "x");
    // Each of these breaks the name rule in one way: a suffix, a digit g that is not hex, 17
    // digits, or a name of another kind.
    write_file(blocks() + "/0123456789abcdef.tmp.1", "x");
    write_file(blocks() + "/0123456789abcdeg", "x");
    write_file(blocks() + "/0123456789abcdef0", "x");
    write_file(blocks() + "/notes.txt", "x");
    // Links are not followed: neither a cycle nor a block-named link counts.
    fs::create_directory_symlink(blocks(), blocks() + "/loop");
    fs::create_symlink(blocks() + "/ab/cd/ef/01/23/45/67/8.9", blocks() + "/ab/cd/ef/01/23/45/67/9.9");
    fs::create_symlink(blocks() + "/0123456789abcdef", blocks() + "/fedcba9876543210");
  }
  std::string blocks() const { return dir.path() + "/blocks"; }
  std::string data() const { return dir.path() + "/data"; }
  std::string roots_path() const { return data() + "/cache/merkle_roots.json"; }

  TempDir dir;
};

TEST_F(MerkleFixture, RootsFileMatchesIndependentlyComputedBytes) {
  ASSERT_TRUE(rebuild_merkle_roots(blocks(), data(), fixed_clock()));
  EXPECT_EQ(read_file(roots_path()), read_file(kExpected));
  // The file must give other users no access, whatever its content.
  const auto perms = fs::status(roots_path()).permissions();
  EXPECT_EQ(perms & fs::perms::others_all, fs::perms::none);
  // No temporary file is left; the lock file stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data() + "/cache")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"merkle_roots.json", "merkle_roots.lock"}));
}

// The roots file as one tree of the whole blocks directory gives it, every
// root held at once as JSON values and serialised by the JSON library: the
// reference for the rebuild that writes one root at a time as text.
std::string roots_file_from_whole_tree(const std::string& blocks, std::int64_t now) {
  // Counts real directories directly under blocks. symlink_status looks at the link itself, so the
  // fixture's loop link is left out.
  std::size_t directories_count = 0;
  for (const auto& e : fs::directory_iterator(blocks)) {
    if (e.symlink_status().type() == fs::file_type::directory) ++directories_count;
  }
  nlohmann::json whole = build_directory_tree(blocks, blocks, "");
  auto& roots = whole["directories"];
  // Roots are ordered by the bytes of their names, so AB comes before ab; directory order would
  // vary between file systems.
  std::sort(roots.begin(), roots.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  const std::string hash = whole["hash"];
  // Put together by hand because the keys have a fixed order that is not alphabetical, while the
  // JSON library sorts the keys of an object. combined_hash and blocks_hash carry the same
  // whole-tree hash.
  std::string text = "{\"directories_count\":" + std::to_string(directories_count) +
                     ",\"total_size\":" + whole["size"].dump() +
                     ",\"total_blocks\":" + whole["blocks"].dump() +
                     ",\"updated_at\":" + std::to_string(now) +
                     ",\"data_updated_at\":" + whole["updated_at"].dump() +
                     ",\"combined_hash\":\"" + hash + "\",\"blocks_hash\":\"" + hash +
                     "\",\"code_sha256\":\"\",\"roots\":[";
  // The comma goes before every root but the first, so an empty list gives a plain [].
  for (std::size_t i = 0; i < roots.size(); ++i) text += (i ? "," : "") + roots[i].dump();
  return text + "]}";
}

TEST_F(MerkleFixture, RootByRootWriteEqualsTheWholeTreeBytes) {
  // Scattered ids: many roots, some sharing deeper directories, and roots
  // whose names sort differently from the order they were created in.
  std::uint64_t id = 0x0123456789abcdefull;
  for (int n = 0; n < 60; ++n) {
    // Unsigned arithmetic wraps around at 64 bits by definition, so each run makes the same 60 ids
    // and a failure can be repeated.
    id = id * 6364136223846793005ull + 1442695040888963407ull;
    // Sixteen digits and the closing zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
    const std::string text = hex;
    // Digits 0 to 13 become seven directories and the last two the file name. For n = 0, 7, ... 56
    // the first two levels are replaced by c3/c3, so nine blocks share one root and its first
    // subdirectory.
    std::string path = blocks();
    // A few roots get a second block under a shared prefix.
    for (int i = 0; i < 14; i += 2) path += "/" + (n % 7 == 0 && i < 4 ? std::string("c3") : text.substr(i, 2));
    // Size and time both depend on n, so a block counted twice or put under the wrong root changes
    // the totals or the hashes.
    put_block(path + "/" + text[14] + "." + text[15], std::string(n, 'x'), 1700000000 + n * 37);
  }
  ASSERT_TRUE(rebuild_merkle_roots(blocks(), data(), fixed_clock()));
  const std::string written = read_file(roots_path());
  // Both sides use the time 1800000000, so any difference comes from the tree.
  EXPECT_EQ(written, roots_file_from_whole_tree(blocks(), 1800000000));
  // Makes sure that the comparison covered a file of real size, not two nearly empty ones that
  // happen to agree.
  EXPECT_GT(written.size(), 20000u);
}

TEST_F(MerkleFixture, TreeHashEqualsDirectoryDigest) {
  const auto digest = hash_directory(blocks(), blocks() + "/ab");
  const auto tree = build_directory_tree(blocks(), blocks() + "/ab", "ab");
  EXPECT_EQ(tree["hash"], digest.hash);
  EXPECT_EQ(digest.blocks, 1u);
  EXPECT_EQ(digest.total_size, 3u);
  EXPECT_EQ(digest.newest_mtime, 1700000100);
  // Child paths start from the name given as the third argument, not from the blocks directory's
  // full path.
  EXPECT_EQ(tree["directories"][0]["path"], "ab/cd");
}

// The digest is built from names, sizes and times, not from block contents. Replacing abc by xyz
// with the same time is therefore not noticed, while one second more or a fourth byte is.
TEST_F(MerkleFixture, SizeOrTimeChangesTheDigestButBytesAloneDoNot) {
  const std::string block = blocks() + "/ab/cd/ef/01/23/45/67/8.9";
  const auto before = hash_directory(blocks(), blocks()).hash;
  put_block(block, "xyz", 1700000100);  // same size and time
  EXPECT_EQ(hash_directory(blocks(), blocks()).hash, before);
  set_mtime(block, 1700000101);
  const auto after_time = hash_directory(blocks(), blocks()).hash;
  EXPECT_NE(after_time, before);
  put_block(block, "xyzw", 1700000101);
  EXPECT_NE(hash_directory(blocks(), blocks()).hash, after_time);
}

TEST(MerkleDigest, EmptyBlocksDirectory) {
  TempDir dir;
  fs::create_directories(dir.path() + "/blocks");
  // Without blocks data_updated_at falls back to the directory's own modification time, so that
  // has to be fixed as well. It is set last, since creating entries would change it.
  set_mtime(dir.path() + "/blocks", 1650000000);
  ASSERT_TRUE(rebuild_merkle_roots(dir.path() + "/blocks", dir.path() + "/data", fixed_clock()));
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(read_file(dir.path() + "/data/cache/merkle_roots.json"),
            "{\"directories_count\":0,\"total_size\":0,\"total_blocks\":0,\"updated_at\":1800000000,"
            "\"data_updated_at\":1650000000,\"combined_hash\":\"" + empty_sha +
                "\",\"blocks_hash\":\"" + empty_sha + "\",\"code_sha256\":\"\",\"roots\":[]}");
}

// Two forms count as a block: 16 hex digits directly under blocks, or seven two-digit directories
// followed by digit, dot, digit. Case does not matter. The forms do not mix, so 16 digits inside
// ab are refused, and so is a path one directory short.
TEST(MerkleDigest, BlockFileNameTable) {
  const std::pair<const char*, bool> cases[] = {
      {"0123456789abcdef", true},        {"0123456789ABCDEF", true},
      {"0123456789abcde", false},        {"0123456789abcdef0", false},
      {"0123456789abcdeg", false},       {"0123456789abcdef.manifest", false},
      {"ab/cd/ef/01/23/45/67/8.9", true}, {"AB/cd/EF/01/23/45/67/A.b", true},
      {"ab/cd/ef/01/23/45/67/8.9.manifest", false},
      {"ab/cd/ef/01/23/45/8.9", false},  {"ab/cd/ef/01/23/45/6g/8.9", false},
      {"ab/cd/ef/01/23/45/67/8-9", false}, {"ab/0123456789abcdef", false},
      {"x.tmp.0123456789abcdef", false},
  };
  for (const auto& [rel, want] : cases) {
    EXPECT_EQ(is_block_file("/blocks", std::string("/blocks/") + rel), want) << rel;
  }
  // The blocks directory itself and a well-named file outside it are refused.
  EXPECT_FALSE(is_block_file("/blocks", "/blocks"));
  EXPECT_FALSE(is_block_file("/blocks", "/other/0123456789abcdef"));
}

TEST(MerkleDigest, FingerprintAndHex) {
  // printf '%s' 'n:1:2' | sha256sum
  EXPECT_EQ(file_fingerprint("n", 1, 2),
            "3d745a0e7150171f01350178a0b2754e9a36e1109531e62f3efe861398b5e4fa");
  // The first two bytes check the padding: 0x0f has to give 0f, not f, or digests would differ in
  // length.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(digest_to_hex(bytes, 4), "000fa0ff");
  EXPECT_TRUE(is_hex_name("aF09", 4));
  // The length has to match exactly; four valid digits are not a name of three.
  EXPECT_FALSE(is_hex_name("aF09", 3));
}

TEST(MerkleRebuild, FailuresReportOneLineAndKeepTheOldFile) {
  TempDir dir;
  write_file(dir.path() + "/data/cache/merkle_roots.json", "old");
  write_file(dir.path() + "/plain", "x");
  ::testing::internal::CaptureStderr();
  // Each call fails on one thing alone. Here the blocks directory is missing and the data
  // directory is good.
  EXPECT_FALSE(rebuild_merkle_roots(dir.path() + "/missing", dir.path() + "/data"));
  // Here the blocks argument is an existing directory, but the data path is a plain file, so no
  // cache directory can be made below it.
  EXPECT_FALSE(rebuild_merkle_roots(dir.path() + "/data", dir.path() + "/plain"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line per failure and nothing after it: a failed rebuild does not go on to later steps.
  EXPECT_EQ(err, "merkle_cache: blocks_dir is not a directory: " + dir.path() + "/missing\n" +
                     "merkle_cache: cannot create cache dir: " + dir.path() + "/plain/cache\n");
  EXPECT_EQ(read_file(dir.path() + "/data/cache/merkle_roots.json"), "old");
}

// A stop asked for once the lock is held (the writer lock given up during
// the walk) keeps the old file and leaves no temporary one.
TEST(MerkleRebuild, StopAfterTheWalkKeepsTheOldFile) {
  TempDir dir;
  write_file(dir.path() + "/blocks/aa/00000000000000aa", "x");
  write_file(dir.path() + "/data/cache/merkle_roots.json", "old");
  MerkleRebuildOptions options;
  options.stop_requested = [] { return true; };
  options.lock_retry = std::chrono::milliseconds(1);
  // The lock is free: its first attempt succeeds without asking.
  EXPECT_FALSE(rebuild_merkle_roots(dir.path() + "/blocks", dir.path() + "/data", options));
  EXPECT_EQ(read_file(dir.path() + "/data/cache/merkle_roots.json"), "old");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() + "/data/cache")) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  // The lock file shows that the rebuild got as far as the lock before it stopped.
  EXPECT_EQ(names, (std::vector<std::string>{"merkle_roots.json", "merkle_roots.lock"}));
}

// The walks ask before every entry: a stop at any point of a rebuild, the
// whole digest's walk or a root tree's, ends it there, keeps the old file
// and leaves no temporary one; a rebuild never stopped walks each entry.
TEST(MerkleRebuild, AStopAtAnyEntryEndsTheRebuildThere) {
  TempDir dir;
  const std::string cache = dir.path() + "/data/cache";
  for (const char* block : {"aa/00000000000000aa", "aa/00000000000001aa", "bb/00000000000000bb",
                            "cc/dd/00000000000000cc"}) {
    write_file(dir.path() + "/blocks/" + block, "x");
  }
  write_file(cache + "/merkle_roots.json", "old");
  // The first, complete run only counts how often the rebuild asks. The loop below then uses that
  // number to stop at each possible question.
  int entries = 0;
  MerkleRebuildOptions count;
  count.stop_requested = [&entries] {
    ++entries;
    return false;
  };
  // A temporary file a killed rebuild left goes too.
  write_file(cache + "/merkle_roots.json.123", "left");
  ASSERT_TRUE(rebuild_merkle_roots(dir.path() + "/blocks", dir.path() + "/data", count));
  EXPECT_FALSE(fs::exists(cache + "/merkle_roots.json.123"));
  // The tree has 8 entries: four files and the directories aa, bb, cc and cc/dd. More than 8
  // questions means that the second walk, which builds the root trees, asks as well.
  ASSERT_GT(entries, 8);

  for (int stop_at = 1; stop_at < entries; ++stop_at) {
    // Written afresh because the counting run replaced it; it also makes each round independent of
    // the one before.
    write_file(cache + "/merkle_roots.json", "old");
    int asked = 0;
    MerkleRebuildOptions options;
    // Once the answer is yes it stays yes, as with a writer lock that has been given up. With
    // stop_at = 3 the first two questions get no and the third ends the rebuild.
    options.stop_requested = [&asked, stop_at] { return ++asked >= stop_at; };
    EXPECT_FALSE(rebuild_merkle_roots(dir.path() + "/blocks", dir.path() + "/data", options))
        << stop_at;
    EXPECT_EQ(read_file(cache + "/merkle_roots.json"), "old") << stop_at;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"merkle_roots.json", "merkle_roots.lock"}))
        << stop_at;
  }
}

// Another process's lock (another open file description) keeps the rebuild
// waiting without blocking: it gives up when asked to stop, and goes ahead
// once the lock is released.
TEST(MerkleRebuild, LockHeldElsewhereIsRetriedUntilStopOrRelease) {
  TempDir dir;
  // Left empty on purpose for the counts below: with no entries to walk, the questions counted
  // come from waiting for the lock.
  fs::create_directories(dir.path() + "/blocks");
  fs::create_directories(dir.path() + "/data/cache");
  const std::string lock_path = dir.path() + "/data/cache/merkle_roots.lock";
  const int holder = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0660);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  MerkleRebuildOptions stop_after_three;
  int asked = 0;
  stop_after_three.lock_retry = std::chrono::milliseconds(1);
  // Two tries go on and the third answer ends the wait.
  stop_after_three.stop_requested = [&asked] { return ++asked >= 3; };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rebuild_merkle_roots(dir.path() + "/blocks", dir.path() + "/data", stop_after_three));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "merkle_cache: cannot acquire rebuild lock\n");
  // Exactly three: after a yes the rebuild does not ask again.
  EXPECT_EQ(asked, 3);

  // Atomic because the rebuild thread counts while this thread reads. Seeing 2 proves that the
  // rebuild has met the held lock and is retrying, so the release below really comes during the
  // wait.
  std::atomic<int> waits{0};
  MerkleRebuildOptions wait;
  wait.lock_retry = std::chrono::milliseconds(1);
  wait.stop_requested = [&waits] {
    ++waits;
    return false;
  };
  std::thread rebuild([&] {
    EXPECT_TRUE(rebuild_merkle_roots(dir.path() + "/blocks", dir.path() + "/data", wait));
  });
  while (waits.load() < 2) std::this_thread::yield();
  ::flock(holder, LOCK_UN);
  // Joined before the options, the counter and the directory that the thread refers to go out of
  // scope.
  rebuild.join();
  ::close(holder);
  EXPECT_TRUE(fs::exists(dir.path() + "/data/cache/merkle_roots.json"));
}

}  // namespace
}  // namespace qel::storage
