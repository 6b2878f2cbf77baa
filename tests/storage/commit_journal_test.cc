/*
 * Runs commit_change on a fresh temporary directory and checks what it leaves on disk: body,
 * manifest, chunk, commit record and outbox record. The fixture builds the commit, its manifest
 * and its file set, and run() passes them on with a chosen FileOps. Plain tests cover a full
 * commit, one without an outbox and one whose outbox directory cannot be made. The parameterized
 * test then swaps in a FileOps that fails one rename or flush, and compares the outcome with a
 * table row.
 */
#include "storage/commit_journal.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tests/storage/store_test_data.h"

#include "storage/block_layout.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/recovery_checks.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;

class CommitJournalTest : public ::testing::Test {
 protected:
  std::string data() const { return (dir_.path() / "data").string(); }
  // The fault table matches the tail of this path, "/cd" for the directory and "/e.f" for the
  // file, so a change of kId or of the block layout must be carried over there.
  fs::path body() const { return block_body_path((dir_.path() / "blocks").string(), kId); }
  // Gives "" when the record cannot be read as well as when it has no status, so an expected ""
  // stands for no usable record.
  std::string record_status(const CommitInfo& c) {
    auto record = read_json_object_file(commit_record_path(data(), c.commit_id));
    return record ? json_string_field(*record, "status") : "";
  }
  CommitInfo commit() {
    CommitInfo c;
    c.commit_id = std::string(64, 'd');
    c.block_id = kId;
    c.body_hash = std::string(64, 'c');
    return c;
  }
  BlockManifest manifest() {
    BlockManifest m;
    m.exists = true;
    m.block_id = kId;
    m.last_commit_id = std::string(64, 'd');
    return m;
  }
  // The result keeps pointers to the caller's bytes, which must outlive the commit; pass a named
  // variable, not a temporary.
  CommitFiles files(const Bytes& bytes, bool outbox = true) {
    CommitFiles f;
    f.data_dir = data();
    f.body_path = body();
    f.chunk_bytes = &bytes;
    f.body_bytes = &bytes;
    f.outbox_required = outbox;
    return f;
  }
  // The same ops go to the group and to the commit, so an injected fault is met whichever of them
  // makes the call. The commit writes its status and payload_ref back into c.
  CommitEnd run(const CommitFiles& f, CommitInfo& c, const FileOps& ops = FileOps::posix()) {
    GroupCommit group(ops, false, 10, nullptr);
    return commit_change(f, c, manifest(), group, ops);
  }

  test::TempDir dir_;
};

TEST_F(CommitJournalTest, CommitCompletesEveryStep) {
  CommitInfo c = commit();
  const Bytes bytes = bytes_of("new");
  ASSERT_EQ(run(files(bytes), c), CommitEnd::applied);
  EXPECT_EQ(c.status, "applied_local");
  EXPECT_EQ(c.payload_ref, "sync/chunks/" + c.body_hash);
  EXPECT_EQ(record_status(c), "applied_local");
  EXPECT_EQ(read_file_bytes(body()), bytes);
  EXPECT_EQ(read_file_bytes(chunks_dir(data()) / c.body_hash), bytes);
  EXPECT_TRUE(read_manifest_object(body()));
  EXPECT_TRUE(fs::exists(outbox_record_path(data(), c.commit_id)));
  test::expect_no_temporaries(dir_.path(), "commit");
}

TEST_F(CommitJournalTest, NoOutboxWhenNotRequired) {
  CommitInfo c = commit();
  const Bytes bytes = bytes_of("new");
  ASSERT_EQ(run(files(bytes, false), c), CommitEnd::applied);
  EXPECT_FALSE(fs::exists(outbox_dir(data())));
}

TEST_F(CommitJournalTest, AnOutboxDirectoryThatCannotBeMadeFailsBeforeAnyFile) {
  CommitInfo c = commit();
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("old")));
  fs::create_directories(sync_root(data()));
  // A regular file in the directory's place makes creating it fail; its parent is made first
  // because ofstream creates no directories.
  std::ofstream(outbox_dir(data())) << "a file where the directory belongs";
  const Bytes bytes = bytes_of("new");
  EXPECT_EQ(run(files(bytes), c), CommitEnd::failed);
  EXPECT_EQ(record_status(c), "");
  EXPECT_EQ(read_file_bytes(body()), bytes_of("old"));
}

using PathMatch = std::function<bool(const std::string&)>;
// The string is captured by value because the returned matcher outlives the parameter.
PathMatch ends_with(std::string end) {
  return [end](const std::string& path) { return path.ends_with(end); };
}
PathMatch contains(std::string part) {
  return [part](const std::string& path) { return path.find(part) != std::string::npos; };
}

// One step made to fail, and where that leaves the commit: until the
// applied record is durable a failure puts the old body back and voids the
// record; after it the change stands and only the outbox record is left.
struct FaultCase {
  const char* name;
  bool rename;     // a rename (matched by its target), else a flush (by the path flushed)
  PathMatch path;
  int nth;         // which of the matching calls fails, from 0
  CommitEnd end;
  const char* record;  // the record's status afterwards ("" for none)
  bool body_new;       // also: an outbox record is there
};

// gtest finds this by argument-dependent lookup and prints the row's name for a failing case.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Rows follow the order of the commit's steps, and nth counts matching calls: the first rename
// into "/commits/" stages the record, the second marks it applied. An added rename or flush on a
// matching path shifts these numbers.
std::vector<FaultCase> fault_cases() {
  const CommitEnd failed = CommitEnd::failed;
  const CommitEnd left = CommitEnd::applied_left;
  return {
      {"DataFlushOfATemporaryFile", false, contains(".tmp."), 0, failed, "", false},
      // A rename said to fail may have taken effect: the record is voided.
      {"StagedRecordRename", true, contains("/commits/"), 0, failed, "aborted_local", false},
      {"RecordDirectoryFlush", false, ends_with("/commits"), 0, failed, "aborted_local", false},
      {"ChunkDirectoryFlush", false, ends_with("/chunks"), 0, failed, "aborted_local", false},
      {"BodyRename", true, ends_with("/e.f"), 0, failed, "aborted_local", false},
      {"BodyDirectoryFlush", false, ends_with("/cd"), 0, failed, "aborted_local", false},
      {"ManifestRename", true, ends_with(".manifest"), 0, failed, "aborted_local", false},
      {"ManifestDirectoryFlush", false, ends_with("/cd"), 1, failed, "aborted_local", false},
      {"AppliedRecordRename", true, contains("/commits/"), 1, failed, "aborted_local", false},
      {"AppliedRecordDirectoryFlush", false, ends_with("/commits"), 1, failed, "aborted_local",
       false},
      {"OutboxRename", true, contains("/outbox/"), 0, left, "applied_local", true},
      {"OutboxDirectoryFlush", false, ends_with("/outbox"), 0, left, "applied_local", true},
  };
}

// Each fault with the body written from bytes and from a prepared temporary
// file, which is consumed whatever happens.
class CommitJournalFaultTest
    : public CommitJournalTest,
      public ::testing::WithParamInterface<std::tuple<FaultCase, bool>> {
 protected:
  // posix calls, but the chosen one fails with EIO.
  static FileOps failing(const FaultCase& c) {
    FileOps ops = FileOps::posix();
    // Shared, because copying a std::function copies its lambda, and every copy must advance the
    // same count.
    auto seen = std::make_shared<std::atomic<int>>(0);
    // Only matching paths are counted, and just one call fails. With nth 1 the matches count 0, 1,
    // 2: the second fails and the third goes through, so the record can still be rewritten as
    // aborted.
    auto fails = [c, seen](const std::string& path) { return c.path(path) && (*seen)++ == c.nth; };
    if (c.rename) {
      ops.rename = [fails](const char* from, const char* to) {
        if (!fails(to)) return ::rename(from, to);
        errno = EIO;
        return -1;
      };
    } else {
      ops.fsync = [fails](int fd) {
        std::error_code ec;
        // fsync gets only a descriptor, so its path is looked up through Linux's /proc. If the
        // lookup fails the path is empty, matches no row, and the real flush runs.
        auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
        if (!fails(path)) return ::fsync(fd);
        errno = EIO;
        return -1;
      };
    }
    return ops;
  }
};

TEST_P(CommitJournalFaultTest, AFailedStepLeavesWhatRecoveryExpects) {
  const auto& [c, prepared] = GetParam();
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("old")));
  const Bytes bytes = bytes_of("new");
  CommitFiles f = files(bytes);
  if (prepared) {
    // The body now comes only from the prepared file, while chunk_bytes stays set for the chunk.
    // Preparing it does not use the failing ops, so it does not advance the count.
    f.body_bytes = nullptr;
    f.body_prepared = temp_sibling_path(body());
    ASSERT_TRUE(atomic_write_file(f.body_prepared, bytes));
  }
  CommitInfo info = commit();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(f, info, failing(c)), c.end);
  std::string err = testing::internal::GetCapturedStderr();
  if (c.rename) {
    EXPECT_TRUE(err.starts_with("block_store: rename ")) << err;
    // One newline means the failed rename is reported once, with no further message from the undo
    // that follows.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(record_status(info), c.record);
  EXPECT_EQ(read_file_bytes(body()), c.body_new ? bytes : bytes_of("old"));
  // A voided commit is never announced.
  if (!c.body_new) {
    EXPECT_FALSE(fs::exists(outbox_record_path(data(), info.commit_id)));
  }
  test::expect_no_temporaries(dir_.path(), c.name);
}

// Twelve rows, each with and without a prepared file, give 24 tests, named like
// BodyRenamePrepared; gtest needs these names unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Steps, CommitJournalFaultTest,
                         ::testing::Combine(::testing::ValuesIn(fault_cases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Prepared" : "FromBytes");
                         });

}  // namespace
}  // namespace qel::storage
