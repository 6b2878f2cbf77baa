#include "storage/commit_journal.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/storage/store_test_data.h"

#include "storage/block_layout.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/fault_injection.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::meta_chain_link;


class CommitJournalTest : public ::testing::Test {
 protected:
  std::string data() const { return (dir_.path() / "data").string(); }
  fs::path body() const { return block_body_path((dir_.path() / "blocks").string(), "0123456789abcdef"); }
  std::string record_status(const CommitInfo& c) {
    auto record = read_json_object_file(commit_record_path(data(), c.commit_id));
    return record ? json_string_field(*record, "status") : "";
  }
  CommitInfo commit() {
    CommitInfo c;
    c.commit_id = std::string(64, 'd');
    c.block_id = "0123456789abcdef";
    return c;
  }
  BlockManifest manifest() {
    BlockManifest m;
    m.exists = true;
    m.block_id = "0123456789abcdef";
    m.last_commit_id = std::string(64, 'd');
    return m;
  }

  test::TempDir dir_;
};

TEST_F(CommitJournalTest, WriteBodyCompletesEveryStep) {
  CommitInfo c = commit();
  ASSERT_TRUE(commit_write_body(data(), body(), bytes_of("new"), c, manifest(), true));
  EXPECT_EQ(c.status, "applied_local");
  EXPECT_EQ(record_status(c), "applied_local");
  EXPECT_EQ(read_file_bytes(body()), bytes_of("new"));
  EXPECT_TRUE(read_manifest_object(body()));
  EXPECT_TRUE(fs::exists(outbox_record_path(data(), c.commit_id)));
}

TEST_F(CommitJournalTest, NoOutboxWhenNotRequired) {
  CommitInfo c = commit();
  ASSERT_TRUE(commit_write_body(data(), body(), bytes_of("new"), c, manifest(), false));
  EXPECT_FALSE(fs::exists(outbox_dir(data())));
}

TEST_F(CommitJournalTest, FailedOutboxWriteFailsAfterTheRecordIsApplied) {
  CommitInfo c = commit();
  fs::create_directories(sync_root(data()));
  std::ofstream(outbox_dir(data())) << "a file where the directory belongs";
  EXPECT_FALSE(commit_write_body(data(), body(), bytes_of("new"), c, manifest(), true));
  EXPECT_EQ(record_status(c), "applied_local");
}

TEST_F(CommitJournalTest, BodyWriteFailureAbortsTheRecordAtOnce) {
  test::FaultInjector faults;
  FileOps ops = faults.ops();
  CommitInfo c = commit();
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("old")));
  ASSERT_TRUE(make_directories(commits_dir(data())));
  // Calls 0..4 write the staged record (open, write, fsync, rename, dir
  // fsync); call 5 opens the body's temporary file.
  faults.reset(5, test::FaultInjector::kNever);
  EXPECT_FALSE(commit_write_body(data(), body(), bytes_of("new"), c, manifest(), true, ops));
  EXPECT_EQ(record_status(c), "aborted_local");
  EXPECT_EQ(read_file_bytes(body()), bytes_of("old"));
}

TEST_F(CommitJournalTest, RenameFailureLeavesTheBodyAndRemovesTheTemporary) {
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("old")));
  fs::path temp = temp_sibling_path(body());
  ASSERT_TRUE(atomic_write_file(temp, bytes_of("new")));
  FileOps ops = FileOps::posix();
  ops.rename = [real = ops.rename, temp](const char* from, const char* to) {
    if (fs::path(from) == temp) {
      errno = EACCES;
      return -1;
    }
    return real(from, to);
  };
  CommitInfo c = commit();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(commit_rename_body(data(), body(), temp, c, manifest(), ops));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("block_store: rename " + quoted_path(temp) + " -> ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(read_file_bytes(body()), bytes_of("old"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(record_status(c), "aborted_local");
}

TEST_F(CommitJournalTest, FailedDirectoryFlushAfterRenameIsAFailure) {
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("old")));
  fs::path temp = temp_sibling_path(body());
  ASSERT_TRUE(atomic_write_file(temp, bytes_of("new")));
  FileOps ops = FileOps::posix();
  bool renamed = false;
  ops.rename = [&renamed, real = ops.rename](const char* from, const char* to) {
    renamed = true;
    return real(from, to);
  };
  ops.fsync = [&renamed, real = ops.fsync](int fd) {
    if (renamed) {
      errno = EIO;
      return -1;
    }
    return real(fd);
  };
  CommitInfo c = commit();
  EXPECT_FALSE(commit_rename_body(data(), body(), temp, c, manifest(), ops));
  EXPECT_EQ(record_status(c), "staged_local");  // the body may have changed: recovery decides
}

}  // namespace
}  // namespace qel::storage
