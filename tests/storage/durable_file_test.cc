/*
 * Runs the durable file helpers on real temporary directories, replacing single FileOps entries to
 * force an error or to record a call. Tests of replacement check both the content of the target
 * and the directory listing, so a stray temporary fails them even when the data is right.
 * Temporary names depend on a session shared by the whole process, which one test advances, so a
 * name must not be expected to stay current across begin_temp_session().
 */
#include "storage/durable_file.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/storage/store_test_data.h"

#include "tests/storage/fault_injection.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::meta_chain_link;


std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DurableFileTest, TempSiblingNamesTheTargetTheSessionAndAHexNumber) {
  std::string name = temp_sibling_path("/x/ab.cd").string();
  ASSERT_TRUE(name.starts_with("/x/ab.cd.tmp."));
  std::string digits = name.substr(std::string("/x/ab.cd.tmp.").size());
  EXPECT_EQ(digits.size(), 16u);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string other = temp_sibling_path("/x/ab.cd").string();
  // Cutting the last 8 of the 16 digits leaves the target name and the first 8 digits, which two
  // calls in one session must share.
  EXPECT_EQ(other.substr(0, other.size() - 8), name.substr(0, name.size() - 8));
}

// Only names made in the current writer session are in use; a new session
// turns every earlier name into a leftover.
TEST(DurableFileTest, LeftoverTempNamesAreThoseOfEarlierSessions) {
  std::string current = temp_sibling_path("/x/ab.cd").filename().string();
  EXPECT_FALSE(is_leftover_temp_name(current));
  EXPECT_FALSE(is_leftover_temp_name("ab.cd"));
  EXPECT_FALSE(is_leftover_temp_name("ab.cd.tmp"));
  // The digits need not number 16: any other text after ".tmp." that the current session did not
  // make counts as a leftover, as does the current name with one digit added below.
  EXPECT_TRUE(is_leftover_temp_name("ab.cd.tmp.1f3a"));
  EXPECT_TRUE(is_leftover_temp_name(current + "0"));
  begin_temp_session();
  EXPECT_TRUE(is_leftover_temp_name(current));
  EXPECT_FALSE(is_leftover_temp_name(temp_sibling_path("/x/ab.cd").filename().string()));
}

TEST(DurableFileTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  test::TempDir dir;
  // Neither "a" nor "b" exists yet, so the first write also has to create the parent directories.
  fs::path target = dir.path() / "a" / "b" / "file";
  ASSERT_TRUE(atomic_write_file(target, bytes_of("one")));
  ASSERT_TRUE(atomic_write_file(target, bytes_of("two!")));
  EXPECT_EQ(read_file_bytes(target), bytes_of("two!"));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file"});
  ASSERT_TRUE(atomic_write_file(dir.path() / "empty", {}));
  // The optional result separates an empty file, which holds zero bytes, from a missing one, which
  // gives no value.
  auto empty = read_file_bytes(dir.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(read_file_bytes(dir.path() / "missing"));
  EXPECT_EQ(file_mtime_us(dir.path() / "missing"), 0);
  EXPECT_GT(file_mtime_us(target), 0);
}

// Fail each disk-changing call of one replace in turn: the target holds the
// old or the new content, never a mix, no temporary survives, and the call
// reports failure whenever a step failed (the directory flush included).
TEST(DurableFileTest, FailureSweepKeepsOldOrNewAndReportsEveryFailure) {
  test::FaultInjector faults;
  FileOps ops = faults.ops();
  // n is the call to fail, and the loop has no fixed bound: if a replace makes k disk-changing
  // calls, rounds 0 to k-1 each fail one, and round k meets no failure, checks the plain success
  // and stops.
  for (long n = 0;; ++n) {
    test::TempDir dir;
    fs::path target = dir.path() / "file";
    // Written with the default operations, before the injector is armed, so these calls do not
    // shift the numbering of the replace under test.
    ASSERT_TRUE(atomic_write_file(target, bytes_of("old")));
    faults.reset(n, test::FaultInjector::kNever);
    bool ok = atomic_write_file(target, bytes_of("new content"), ops);
    bool failed = faults.failures() > 0;
    EXPECT_EQ(ok, !failed) << "call " << n;
    auto now = read_file_bytes(target);
    ASSERT_TRUE(now);
    // Both contents are allowed even on failure: when the directory flush after the rename fails,
    // the new content is already visible although the call returns false.
    EXPECT_TRUE(*now == bytes_of("old") || *now == bytes_of("new content")) << "call " << n;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"}) << "call " << n;
    if (!failed) break;
  }
}

// A directory a change relies on is flushed into its parent whether it was
// made here, found already there (a change that failed before the flush may
// have left it in the page cache only) or reported EEXIST by a mkdir that
// made it (retransmitted over a network file system); once per run, and
// nothing above the store's root.
TEST(DurableFileTest, DirectoriesMadeOrFoundAreFlushedIntoTheirParentsOncePerRun) {
  struct Row {
    const char* name;
    bool found_there;
    bool mkdir_says_exists;
  };
  for (const Row& row : {Row{"made", false, false}, Row{"found there", true, false},
                         Row{"mkdir says EEXIST", false, true}}) {
    test::TempDir dir;
    // The recorded paths come from /proc/self/fd, which shows resolved names; a symlink in the
    // temporary path would otherwise make the comparison fail.
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = base / "root";
    fs::create_directories(root);
    const fs::path leaf = root / "a" / "b";
    if (row.found_there) fs::create_directories(leaf);
    std::vector<std::string> flushed;
    FileOps ops = FileOps::posix();
    // Records which directory each descriptor refers to and reports success without flushing, so
    // the order of the flushes can be compared.
    ops.fsync = [&flushed](int fd) {
      flushed.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
      return 0;
    };
    if (row.mkdir_says_exists) {
      // Makes the directory for real and then claims it existed, so the caller sees an error
      // although the directory is there.
      ops.mkdir = [](const char* path, mode_t mode) {
        ::mkdir(path, mode);
        errno = EEXIST;
        return -1;
      };
    }
    // Starts a run with root as the upper limit, so the walk up from the leaf ends with the
    // directory that holds root.
    ops.durable_paths->restart({root});
    // Top down, each entry holds the name of the next: base holds root, root holds a, and a holds
    // b. The leaf is not listed because no new name was added inside it.
    const std::vector<std::string> every_parent{base.string(), root.string(),
                                                (root / "a").string()};
    ASSERT_TRUE(make_directories(leaf, ops)) << row.name;
    EXPECT_EQ(flushed, every_parent) << row.name;
    flushed.clear();
    ASSERT_TRUE(make_directories(leaf, ops)) << row.name;
    EXPECT_EQ(flushed, std::vector<std::string>{}) << row.name << ": flushed twice in one run";
    // Drops what is known to be durable but keeps the limit at root, so the same three flushes are
    // expected again.
    ops.durable_paths->forget();
    ASSERT_TRUE(make_directories(leaf, ops)) << row.name;
    EXPECT_EQ(flushed, every_parent) << row.name << ": trusted from an earlier run";
  }
}

TEST(DurableFileTest, RenameFailurePrintsBothQuotedPaths) {
  test::TempDir dir;
  // The quote and the backslash in the name both need escaping in the message.
  fs::path target = dir.path() / "we\"ird\\name";
  ASSERT_TRUE(atomic_write_file(target, bytes_of("old")));
  FileOps ops = FileOps::posix();
  ops.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  testing::internal::CaptureStderr();
  EXPECT_FALSE(atomic_write_file(target, bytes_of("new"), ops));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("block_store: rename \"")) << err;
  // Without the C++ escapes the text sought is we\"ird\\name.tmp. with a backslash before the
  // quote and a doubled backslash. It stops before the digits, which vary.
  EXPECT_NE(err.find("we\\\"ird\\\\name.tmp."), std::string::npos) << err;
  EXPECT_NE(err.find(" -> " + quoted_path(target) + ": "), std::string::npos) << err;
  EXPECT_EQ(read_file_bytes(target), bytes_of("old"));
  // The failed rename must also remove its temporary, leaving the old target as the only entry.
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(DurableFileTest, CloneFallsBackToCopyAndMissingSourceFails) {
  test::TempDir dir;
  Bytes payload(600 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  dir.write_file("src", payload);
  FileOps ops = FileOps::posix();
  // Fails as a file system without clone support would, which forces the path that copies bytes.
  ops.clone = [](int, int) {
    errno = EOPNOTSUPP;
    return -1;
  };
  ASSERT_TRUE(clone_or_copy_file(dir.path() / "src", dir.path() / "dst", ops));
  EXPECT_EQ(read_file_bytes(dir.path() / "dst"), payload);
  EXPECT_FALSE(clone_or_copy_file(dir.path() / "none", dir.path() / "dst2"));
  // A missing source must not leave an empty destination behind that could pass for a finished
  // copy.
  EXPECT_FALSE(fs::exists(dir.path() / "dst2"));
}

TEST(DurableFileTest, WriteJsonIsCompactAndSorted) {
  test::TempDir dir;
  ASSERT_TRUE(write_json_file_atomic(dir.path() / "j", {{"b", 1}, {"a", "ü"}}));
  EXPECT_EQ(read_file_bytes(dir.path() / "j"), bytes_of("{\"a\":\"ü\",\"b\":1}"));
}

}  // namespace
}  // namespace qel::storage
