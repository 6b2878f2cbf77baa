// Recovery of mergeable blocks: a commit record carries only its own entry,
// so a rebuilt manifest takes the other entries from the manifest on disk
// and is saved only when the list accounts for the whole body.

#include "storage/mergeable_recovery.h"

#include <gtest/gtest.h>

#include "storage/block_append.h"
#include "storage/commit_apply.h"
#include "storage/journal_recovery.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "tests/storage/append_store_fixture.h"

namespace qel::storage {
namespace {

using nlohmann::json;
using test::AppendStore;
using test::bytes_of;

const std::string kMergeableBlock = "0b23456789abcdef";

class MergeableRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommitOptions options;
    options.consistency_mode = "mergeable";
    BlockAppend append(store_.context());
    first_ = append.run(kMergeableBlock, bytes_of("first"), options);
    ASSERT_TRUE(first_.ok);
    after_first_ = store_.manifest_file(kMergeableBlock);
    second_ = append.run(kMergeableBlock, bytes_of("second"), options);
    ASSERT_TRUE(second_.ok);
    ASSERT_EQ(second_.manifest.append_entries.size(), 2u);
  }

  void set_record_status(const std::string& commit_id, const char* status) {
    json record = store_.commit_record(commit_id);
    record["status"] = status;
    ASSERT_TRUE(write_json_file_atomic(commit_record_path(store_.data_dir(), commit_id), record));
    store_.mark_in_flight(commit_id);  // as a crash leaves it
  }
  void recover() {
    store_.open();
    JournalRecovery(store_.context()).recover_journal();
  }
  fs::path manifest_file() const { return manifest_path(store_.body_path(kMergeableBlock)); }

  AppendStore store_;
  AppendResult first_, second_;
  json after_first_;
};

TEST_F(MergeableRecoveryTest, StagedCommitWithBaseManifestGetsEveryEntry) {
  // Crash after the body, before the manifest: the manifest is the base's.
  ASSERT_TRUE(write_json_file_atomic(manifest_file(), after_first_));
  set_record_status(second_.commit.commit_id, "staged_local");
  recover();
  auto manifest = manifest_from_json(store_.manifest_file(kMergeableBlock), kMergeableBlock);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->append_entries, second_.manifest.append_entries);
  EXPECT_EQ(manifest->entry_set_root, second_.manifest.entry_set_root);
  EXPECT_EQ(store_.commit_record(second_.commit.commit_id)["status"], "applied_local");
}

TEST_F(MergeableRecoveryTest, StagedCommitWhoseManifestAlreadyNamesItKeepsIt) {
  const json full = store_.manifest_file(kMergeableBlock);
  set_record_status(second_.commit.commit_id, "staged_local");
  recover();
  EXPECT_EQ(store_.manifest_file(kMergeableBlock), full);
  EXPECT_EQ(store_.commit_record(second_.commit.commit_id)["status"], "applied_local");
}

TEST_F(MergeableRecoveryTest, MissingManifestIsNeverRebuiltWithFewerEntries) {
  // Both records applied, the manifest file lost: the last record alone
  // knows one entry of the two the body holds.
  fs::remove(manifest_file());
  recover();
  if (fs::exists(manifest_file())) {
    auto manifest = manifest_from_json(store_.manifest_file(kMergeableBlock), kMergeableBlock);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->append_entries.size(), 2u);
  }
  EXPECT_EQ(store_.body_text(kMergeableBlock), "firstsecond");
}

TEST_F(MergeableRecoveryTest, StagedCommitWithoutUsableBaseStaysForLater) {
  fs::remove(manifest_file());
  set_record_status(second_.commit.commit_id, "staged_local");
  recover();
  EXPECT_FALSE(fs::exists(manifest_file()));
  EXPECT_EQ(store_.body_text(kMergeableBlock), "firstsecond");
}

// The apply of a peer's merge never compares the commit's base (the peer's)
// with this block: nor may recovery. A crash after the new body and before
// its manifest is finished into the manifest the apply would have written.
TEST_F(MergeableRecoveryTest, StagedReplicatedMergeIsFinishedWhateverItsBase) {
  const json before = store_.manifest_file(kMergeableBlock);
  auto [commit, payload] = test::peer_merge_commit(kMergeableBlock, bytes_of("merged"));
  ApplyCommitResult applied = CommitApply(store_.context()).run(commit, payload);
  ASSERT_TRUE(applied.ok);
  ASSERT_EQ(store_.body_text(kMergeableBlock), "mergedfirstsecond");
  ASSERT_TRUE(write_json_file_atomic(manifest_file(), before));
  set_record_status(applied.commit.commit_id, "staged_local");
  recover();
  EXPECT_EQ(store_.commit_record(applied.commit.commit_id)["status"], "applied_local");
  auto manifest = manifest_from_json(store_.manifest_file(kMergeableBlock), kMergeableBlock);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->head_hash, applied.manifest.head_hash);
  EXPECT_EQ(manifest->append_entries, applied.manifest.append_entries);
  // The peer's generation is behind this block's: the apply took the next.
  EXPECT_EQ(manifest->generation, applied.manifest.generation);
  EXPECT_EQ(manifest->state_hash, applied.manifest.state_hash);
  EXPECT_EQ(store_.body_text(kMergeableBlock), "mergedfirstsecond");
}

TEST_F(MergeableRecoveryTest, EntriesMustAccountForTheBody) {
  const fs::path body = store_.body_path(kMergeableBlock);
  ASSERT_TRUE(write_json_file_atomic(manifest_file(), after_first_));
  auto recovered = recover_mergeable_entries(second_.commit, body);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->entries, second_.manifest.append_entries);
  EXPECT_EQ(recovered->generation, second_.manifest.generation);

  CommitInfo without_entry = second_.commit;
  without_entry.mergeable_entry.reset();
  EXPECT_FALSE(recover_mergeable_entries(without_entry, body).has_value());

  CommitInfo other_root = second_.commit;
  other_root.entry_set_root = std::string(64, '0');
  EXPECT_FALSE(recover_mergeable_entries(other_root, body).has_value());
}

}  // namespace
}  // namespace qel::storage
