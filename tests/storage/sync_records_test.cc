/*
 * Exercises the JSON records, payload chunks and conflict log that back block replication. Tests
 * that touch the disk make their own scratch directory and pass its path to the storage functions
 * as the data directory. What was written is then checked through the library's readers or by
 * looking at the files directly. The tests share just a constant id and a commit builder, so they
 * can run in any order.
 */
#include "storage/sync_records.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/storage/store_test_data.h"

#include "storage/block_layout.h"
#include "storage/durable_file.h"
#include "storage/record_json.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::meta_chain_link;

// Has the shape the store accepts as a commit id, 64 lowercase hex digits, so it can name a record
// file.
const std::string kCommitId(64, 'c');


// Only the policy varies between callers. The fixed block id and timestamp matter because the
// outbox test expects them back as quorum_group_id and next_retry_at_us.
CommitInfo sample_commit(const std::string& policy) {
  CommitInfo c;
  c.commit_id = kCommitId;
  c.block_id = "0123456789abcdef";
  c.created_at_us = 1234;
  c.replication_policy = policy;
  c.status = "applied_local";
  c.outbox_required = true;
  return c;
}

TEST(SyncRecordsTest, OutboxRecordPriorityFollowsThePolicy) {
  struct Case {
    const char* policy;
    const char* priority;
    bool wait;
  };
  // Policy names match by exact case: "Strict" gets P2 and no waiting, the same as "async".
  const Case cases[] = {{"strict", "P0", true},
                        {"strict_quorum", "P0", true},
                        {"Strict", "P2", false},
                        {"async", "P2", false}};
  for (const auto& c : cases) {
    nlohmann::json record = outbox_record_json(sample_commit(c.policy));
    EXPECT_EQ(record["priority"], c.priority) << c.policy;
    EXPECT_EQ(record["wait_for_client"], c.wait) << c.policy;
  }
  CommitInfo commit = sample_commit("strict");
  nlohmann::json record = outbox_record_json(commit);
  nlohmann::json base = commit_to_json(commit);
  // The outbox record is a superset of the commit's JSON: every base field must keep its value,
  // and exactly 13 more are added. Adding or dropping an outbox field therefore means changing
  // that number.
  for (const auto& [key, value] : base.items()) EXPECT_EQ(record[key], value) << key;
  EXPECT_EQ(record.size(), base.size() + 13);
  EXPECT_EQ(record["quorum_group_id"], commit.block_id);
  EXPECT_EQ(record["next_retry_at_us"], 1234);
  EXPECT_EQ(record["outbox_schema"], "storage-sync-outbox-v1.2");
}

TEST(SyncRecordsTest, ChunkIsWrittenOnceUnderItsName) {
  test::TempDir dir;
  const std::string data = dir.path().string();
  const std::string name(64, 'a');
  std::string ref;
  ASSERT_TRUE(store_payload_chunk(data, name, bytes_of("first"), ref));
  EXPECT_EQ(ref, "sync/chunks/" + name);
  // Cleared so the second call has to fill in the reference itself. That call succeeds although
  // its bytes differ, and the file keeps "first".
  ref.clear();
  ASSERT_TRUE(store_payload_chunk(data, name, bytes_of("other"), ref));
  EXPECT_EQ(ref, "sync/chunks/" + name);
  EXPECT_EQ(read_file_bytes(chunks_dir(data) / name), bytes_of("first"));
  EXPECT_FALSE(store_payload_chunk(data, "../escape", bytes_of("x"), ref));
}

// A record that cannot be read is no answer: neither applied nor not.
TEST(SyncRecordsTest, JournalCommitStateByStatus) {
  using State = JournalledCommit;
  test::TempDir dir;
  const std::string data = dir.path().string();
  // Nothing has been written yet, so a missing record counts as not applied rather than unknown;
  // so does an empty id.
  EXPECT_EQ(journal_commit_state(data, kCommitId), State::not_applied);
  EXPECT_EQ(journal_commit_state(data, ""), State::not_applied);
  struct Case {
    const char* content;
    State state;
  };
  // An object without a status counts as applied. "[1]" parses but is no object, so it is unknown,
  // just like text that does not parse.
  const Case cases[] = {{R"({"status":"applied_local"})", State::applied},
                        {R"({"status":"committed"})", State::applied},
                        {R"({})", State::applied},
                        {R"({"status":"staged_local"})", State::not_applied},
                        {R"({"status":"aborted_local"})", State::not_applied},
                        {R"([1])", State::unknown},
                        {"garbage", State::unknown},
                        {"", State::unknown}};
  const fs::path record = fs::path("sync/commits") / (kCommitId + ".json");
  for (const auto& c : cases) {
    dir.write_text(record, c.content);
    EXPECT_EQ(journal_commit_state(data, kCommitId), c.state) << c.content;
  }
  // The file left by the last case has to go before a directory can take its name.
  fs::remove(dir.path() / record);
  fs::create_directories(dir.path() / record);
  EXPECT_EQ(journal_commit_state(data, kCommitId), State::unknown);
}

TEST(SyncRecordsTest, CommitIdsThatAreNotHashesNeverNameAFile) {
  test::TempDir dir;
  const std::string data = dir.path().string();
  // The slash case is 2 + 62 = 64 characters long, so a check of length alone would let it
  // through.
  for (const std::string& bad : std::vector<std::string>{"../../escape", std::string(64, 'A'), std::string(63, 'a'),
                          std::string("x/") + std::string(62, 'a'), std::string()}) {
    CommitInfo c = sample_commit("strict");
    c.commit_id = bad;
    EXPECT_FALSE(write_commit_record(data, c)) << bad;
    EXPECT_FALSE(write_outbox_record(data, c)) << bad;
    write_inbox_receipt(data, bad, "peer", "applied", {});
    EXPECT_EQ(journal_commit_state(data, bad), JournalledCommit::not_applied);
  }
  // Taken from sync/commits, "../../escape" plus ".json" would land directly in the scratch
  // directory.
  EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
  // The inbox folder may have been created, but no receipt may be in it. This covers the receipt
  // calls above, which are made without checking a result.
  EXPECT_FALSE(fs::exists(dir.path() / "sync" / "inbox") &&
               !fs::is_empty(dir.path() / "sync" / "inbox"));
}

TEST(SyncRecordsTest, InboxReceiptOmitsEmptyDetails) {
  test::TempDir dir;
  const std::string data = dir.path().string();
  write_inbox_receipt(data, kCommitId, "peer", "applied", nlohmann::json::object());
  auto receipt = read_json_object_file(inbox_dir(data) / (kCommitId + ".json"));
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->contains("details"));
  EXPECT_EQ((*receipt)["source_node_id"], "peer");
  // Written under the same commit id, this receipt takes the place of the first, so the details
  // now appear.
  write_inbox_receipt(data, kCommitId, "peer", "conflict", {{"why", 1}});
  EXPECT_EQ((*read_json_object_file(inbox_dir(data) / (kCommitId + ".json")))["details"]["why"], 1);
}

TEST(SyncRecordsTest, ConcurrentConflictLinesNeverInterleave) {
  test::TempDir dir;
  const std::string data = dir.path().string();
  std::vector<std::thread> threads;
  const std::string padding(3000, 'p');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Eight threads of 50 appends give the 400 lines expected below. Thread 0 alone passes an
        // empty base, which must be stored as null, hence 50 null bases.
        append_conflict_record(data, "0123456789abcdef", t == 0 ? "" : "base", "left",
                               std::to_string(t), {{"pad", padding}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::ifstream in(sync_root(data) / "conflicts.jsonl");
  std::string line;
  int lines = 0, null_bases = 0;
  while (std::getline(in, line)) {
    // With exceptions off, a mangled line yields a discarded value that is not an object, so the
    // assertion reports it instead of the parser throwing.
    auto object = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(object.is_object()) << line.substr(0, 80);
    EXPECT_EQ(object["status"], "open");
    if (object["base_head_hash"].is_null()) ++null_bases;
    ++lines;
  }
  EXPECT_EQ(lines, 400);
  EXPECT_EQ(null_bases, 50);
}

TEST(SyncRecordsTest, JsonFileMatchesAnyPair) {
  test::TempDir dir;
  dir.write_text("f.json", R"({"a":"x","b":"y","n":1})");
  EXPECT_TRUE(json_file_matches_any(dir.path() / "f.json", {{"a", "z"}, {"b", "y"}}));
  // Values compare as strings with exact case: the number 1 does not match "1", nor "x" match "X".
  EXPECT_FALSE(json_file_matches_any(dir.path() / "f.json", {{"n", "1"}, {"a", "X"}}));
  EXPECT_FALSE(json_file_matches_any(dir.path() / "none.json", {{"a", "x"}}));
}

}  // namespace
}  // namespace qel::storage
