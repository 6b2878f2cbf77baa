// A commit record the store cannot use is one fault, whatever keeps it from
// use: its open or read fails, a directory or a named pipe stands in its
// place, or it holds no commit record of its name. Each row leaves an
// in-place append of one block torn (the body its base plus part of the
// append, the manifest the base's, the record staged with its marker), then
// spoils the record. The store reports it, lists it, refuses every block,
// the torn one first of all, touches nothing, and says why; once the record
// reads again its retry undoes the append and the block reads its base
// under the base's hash.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "storage/block_store.h"
#include "storage/commit_journal.h"
#include "storage/durable_file.h"
#include "storage/inflight_marker.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/read_faults.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::kId;
using test::kOtherId;
using test::ReadFaults;

struct RecordFault {
  const char* name;
  const char* reported;  // the cause on standard error
  // Spoils the record at `path`, whose good text is `good`: through the
  // store's file seam or on disk.
  std::function<void(const fs::path& path, const std::string& good, ReadFaults& faults)> spoil;
};

void replace_with_text(const fs::path& path, const std::string& text) {
  fs::remove_all(path);
  std::ofstream(path, std::ios::binary) << text;
}

const RecordFault kFaults[] = {
    {"OpenEio", "Input/output error",
     [](const fs::path& path, const std::string&, ReadFaults& faults) {
       faults.fail(path, ReadFaults::At::open, EIO);
     }},
    {"ReadEio", "Input/output error",
     [](const fs::path& path, const std::string&, ReadFaults& faults) {
       faults.fail(path, ReadFaults::At::read, EIO);
     }},
    {"Directory", "Is a directory",
     [](const fs::path& path, const std::string&, ReadFaults&) {
       fs::remove(path);
       fs::create_directories(path);
     }},
    // Opened for reading, a pipe without a writer would hold recovery for ever.
    {"NamedPipe", "Invalid argument",
     [](const fs::path& path, const std::string&, ReadFaults&) {
       fs::remove(path);
       ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
     }},
    {"NotJson", "not a JSON object",
     [](const fs::path& path, const std::string&, ReadFaults&) {
       replace_with_text(path, "not json at all");
     }},
    {"TruncatedJson", "not a JSON object",
     [](const fs::path& path, const std::string& good, ReadFaults&) {
       replace_with_text(path, good.substr(0, good.size() / 2));
     }},
    {"JsonOfNoCommit", "not a commit record",
     [](const fs::path& path, const std::string&, ReadFaults&) {
       replace_with_text(path, R"({"status":"staged_local","op":"append"})");
     }},
    {"AnotherCommitsRecord", "not a commit record",
     [](const fs::path& path, const std::string& good, ReadFaults&) {
       nlohmann::json other = nlohmann::json::parse(good);
       other["commit_id"] = std::string(64, 'e');
       replace_with_text(path, other.dump());
     }},
};

class UnusableRecordTest : public ::testing::TestWithParam<RecordFault> {
 protected:
  void SetUp() override { fixture_.open(); }
  BlockStore& store() { return fixture_.store(); }
  std::string data_dir() { return fixture_.data_dir(); }
  fs::path body() { return fixture_.body_path(kId); }

  // The in-place append of "xyz" over "base", cut after two of its bytes as
  // a crash leaves it; returns the base write.
  WriteResult leave_torn_append(CommitInfo& append) {
    WriteResult base = store().do_write(kId, bytes_of("base"), {});
    AppendResult appended = store().do_append(kId, bytes_of("xyz"), {});
    EXPECT_TRUE(base.ok && appended.ok);
    append = appended.commit;
    EXPECT_TRUE(save_manifest(body(), base.manifest));
    fs::resize_file(body(), 6);
    CommitInfo staged = append;
    staged.status = kStagedLocal;
    EXPECT_TRUE(write_commit_record(data_dir(), staged));
    std::ofstream(inflight_marker_path(data_dir(), append.commit_id)).flush();
    return base;
  }

  // Before the store, which reads through them until it is destroyed.
  ReadFaults faults_;
  test::StoreFixture fixture_;
};

TEST_P(UnusableRecordTest, IsReportedRefusesEveryBlockAndHealsOnceItReads) {
  const RecordFault& fault = GetParam();
  ASSERT_TRUE(store().do_write(kOtherId, bytes_of("other"), {}).ok);
  CommitInfo append;
  const WriteResult base = leave_torn_append(append);
  const fs::path record = commit_record_path(data_dir(), append.commit_id);
  const std::string good = read_json_object_file(record).value_or(nlohmann::json()).dump();
  fault.spoil(record, good, faults_);
  if (HasFatalFailure()) return;

  testing::internal::CaptureStderr();
  fixture_.open(faults_.ops());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("block_store: recovery: " + quoted_path(record) + ": " + fault.reported +
                     "; left for the next recovery"),
            std::string::npos)
      << err;
  const nlohmann::json status = store().recovery_status();
  EXPECT_EQ(status["unreadable_records"], nlohmann::json::array({record.string()}));
  EXPECT_EQ(status["every_block_refused"], true);
  EXPECT_NE(store().refusal_reason().find("1 commit record(s) cannot be read"), std::string::npos)
      << store().refusal_reason();
  // The torn block is never served as it stands, nor any other; the answer
  // and the line on standard error name the record, never a healthy body.
  const std::string why = "commit record " + quoted_path(record) +
                          " cannot be read; every block answers IO_ERROR until it can: follow "
                          "the storage_recovery procedure";
  testing::internal::CaptureStderr();
  for (const char* id : {kId, kOtherId}) {
    const ReadResult refused = store().do_read(id);
    EXPECT_EQ(refused.code, ErrorCode::IO_ERROR) << id;
    EXPECT_EQ(refused.reason, why) << id;
  }
  EXPECT_EQ(store().do_write(kOtherId, bytes_of("later"), {}).code, ErrorCode::IO_ERROR);
  const std::string refusals = testing::internal::GetCapturedStderr();
  EXPECT_NE(refusals.find("block_store: block " + std::string(kOtherId) + " refused: " + why),
            std::string::npos)
      << refusals;
  EXPECT_EQ(refusals.find(fixture_.body_path(kOtherId).string()), std::string::npos) << refusals;
  EXPECT_EQ(read_file_bytes(body()), bytes_of("basexy"));
  EXPECT_TRUE(fs::exists(inflight_marker_path(data_dir(), append.commit_id)));

  faults_.clear();
  fs::remove_all(record);
  ASSERT_TRUE(atomic_write_file(record, bytes_of(good)));
  EXPECT_FALSE(store().retry_recovery());
  EXPECT_FALSE(store().refuses_every_block());
  EXPECT_EQ(store().recovery_status()["unreadable_records"], nlohmann::json::array());
  const ReadResult read = store().do_read(kId);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data, bytes_of("base"));
  EXPECT_EQ(read.manifest.head_hash, base.commit.new_head_hash);
  EXPECT_EQ(read_json_object_file(record).value_or(nlohmann::json())["status"], "aborted_local");
  EXPECT_FALSE(fs::exists(inflight_marker_path(data_dir(), append.commit_id)));
  EXPECT_TRUE(store().do_read(kOtherId).ok);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnusableRecordTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A process that gives up the writer lock gives up what its recovery left:
// it refuses and reports nothing for a record it no longer settles, and
// recovers anew when it takes the lock again.
TEST(UnusableRecordOnRelease, GivingUpRecoveryServesAgainAndTheNextRecoveryReadsAnew) {
  test::StoreFixture fixture;
  fixture.open();
  ASSERT_TRUE(fixture.store().do_write(kId, bytes_of("kept"), {}).ok);
  const fs::path record = commit_record_path(fixture.data_dir(), std::string(64, 'c'));
  replace_with_text(record, "not json at all");
  std::ofstream(inflight_marker_path(fixture.data_dir(), std::string(64, 'c'))).flush();
  testing::internal::CaptureStderr();
  fixture.open();
  ASSERT_TRUE(fixture.store().refuses_every_block());

  fixture.store().give_up_recovery();
  EXPECT_FALSE(fixture.store().refuses_every_block());
  EXPECT_EQ(fixture.store().refusal_reason(), "");
  EXPECT_EQ(fixture.store().recovery_status()["unreadable_records"], nlohmann::json::array());
  const ReadResult read = fixture.store().do_read(kId);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data, bytes_of("kept"));

  fixture.store().recover_journal();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fixture.store().refuses_every_block());
  EXPECT_EQ(fixture.store().recovery_status()["unreadable_records"],
            nlohmann::json::array({record.string()}));
}

}  // namespace
}  // namespace qel::storage
