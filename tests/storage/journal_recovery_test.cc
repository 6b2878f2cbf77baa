#include "storage/journal_recovery.h"

#include <errno.h>
#include <string.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "storage/commit_journal.h"
#include "storage/content_hash.h"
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

using test::bytes_of;
using test::kId;

class JournalRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.open(); }
  BlockStore& store() { return fixture_.store(); }
  fs::path body() { return fixture_.body_path(kId); }
  WriteResult write(const std::string& text) {
    WriteResult r = store().do_write(kId, bytes_of(text), {});
    EXPECT_TRUE(r.ok);
    return r;
  }
  nlohmann::json record(const CommitInfo& c) {
    return read_json_object_file(commit_record_path(fixture_.data_dir(), c.commit_id))
        .value_or(nlohmann::json());
  }
  // A record as a crash leaves it: with the in-flight marker that names it
  // to recovery.
  void put_record(nlohmann::json record) {
    std::string id = record["commit_id"];
    ASSERT_TRUE(write_json_file_atomic(commit_record_path(fixture_.data_dir(), id), record));
    mark_in_flight(id);
  }
  void mark_in_flight(const std::string& commit_id) {
    std::ofstream(inflight_marker_path(fixture_.data_dir(), commit_id)).flush();
  }
  fs::path markers() { return inflight_dir(fixture_.data_dir()); }
  fs::path stamp() { return journal_pass_stamp_path(fixture_.data_dir()); }
  // A data directory from before the journal pass stamp and the markers.
  void forget_the_pass() {
    fs::remove_all(markers());
    fs::remove(stamp());
  }
  // Two writes, the second left as a crash after its body leaves it: the
  // first write's manifest, the second's record staged with its marker.
  std::pair<WriteResult, WriteResult> crash_after_second_body() {
    WriteResult old = write("old");
    WriteResult next = write("newer");
    EXPECT_TRUE(save_manifest(body(), old.manifest));
    put_staged(next.commit);
    return {old, next};
  }
  void put_staged(CommitInfo c) {
    c.status = kStagedLocal;
    put_record(commit_to_json(c));
  }
  fs::path outbox(const CommitInfo& c) { return outbox_record_path(fixture_.data_dir(), c.commit_id); }
  Bytes body_bytes() { return read_file_bytes(body()).value_or(Bytes{}); }

  test::StoreFixture fixture_;
};

TEST_F(JournalRecoveryTest, TemporaryFilesUnderBlocksAndJournalAreRemoved) {
  write("abc");
  fs::path tmp = fs::path(body().string() + ".tmp.1f3a");
  fs::path kept = fs::path(body().string() + ".tmp");
  std::ofstream(tmp) << "x";
  std::ofstream(kept) << "x";
  fs::path record_copy = fs::path(fixture_.data_dir()) / "sync" / "commits" / "x.json.tmp.7";
  std::ofstream(record_copy) << R"({"status":"staged_local"})";
  fixture_.open();
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(body()));
  EXPECT_TRUE(fs::exists(manifest_path(body())));
  EXPECT_FALSE(fs::exists(record_copy));
}

// The sweep runs beside live commits: a temporary file of the current
// writer session may be one of theirs.
TEST_F(JournalRecoveryTest, TemporaryFilesOfTheCurrentSessionStay) {
  write("abc");
  fs::path live = temp_sibling_path(body());
  fs::path leftover = fs::path(body().string() + ".tmp.1f3a");
  std::ofstream(live) << "x";
  std::ofstream(leftover) << "x";
  store().run_start_up_scans();
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(leftover));
  fixture_.open();  // a new writer session: the earlier one's files are leftovers
  EXPECT_FALSE(fs::exists(live));
}

TEST_F(JournalRecoveryTest, TemporaryFilesOfOtherWritersStay) {
  fs::path ack = fs::path(fixture_.data_dir()) / "sync" / "quorum_acks" / "x.json.tmp.7";
  fs::create_directories(ack.parent_path());
  std::ofstream(ack) << "{}";
  fixture_.open();
  EXPECT_TRUE(fs::exists(ack));
}

TEST_F(JournalRecoveryTest, StagedCommitWithItsCompleteBodyIsFinished) {
  WriteResult old = write("old");
  WriteResult next = write("newer");
  // As if the crash came after the body and before the manifest.
  ASSERT_TRUE(save_manifest(body(), old.manifest));
  put_staged(next.commit);
  fs::remove(outbox(next.commit));
  fixture_.open();
  EXPECT_EQ(record(next.commit)["status"], "applied_local");
  EXPECT_TRUE(fs::exists(outbox(next.commit)));
  BlockManifest m = load_manifest(kId, body());
  EXPECT_EQ(m.last_commit_id, next.commit.commit_id);
  EXPECT_EQ(m.head_hash, next.commit.new_head_hash);
  EXPECT_EQ(m.sync_status, "dirty");
  EXPECT_EQ(m.generation, 2u);
}

TEST_F(JournalRecoveryTest, StagedCommitWithTheOldBodyIsAbortedAndTheBodyKept) {
  WriteResult old = write("old");
  CommitInfo staged = store().do_write(kId, bytes_of("longer body"), {}).commit;
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("old")));
  ASSERT_TRUE(save_manifest(body(), old.manifest));
  put_staged(staged);
  fixture_.open();
  EXPECT_EQ(record(staged)["status"], "aborted_local");
  EXPECT_EQ(body_bytes(), bytes_of("old"));
}

// An applied record beside its body, manifest and the old body's second
// names, still in flight: a commit answered ok that stopped before its
// cleanup, or one whose applied record's flush failed and whose voiding and
// undo failed too. Only the note in its marker tells them apart; an empty
// marker (all an older version writes) keeps the change.
TEST_F(JournalRecoveryTest, AppliedRecordInFlightStandsUnlessItsMarkerIsNotedVoided) {
  struct Case {
    const char* name;
    const char* marker_text;
    bool stands;
  };
  for (const Case& c : {Case{"empty marker", "", true}, Case{"noted voided", "voided\n", false},
                        Case{"note torn short", "v", false}}) {
    fixture_.open();
    WriteResult old = write("old");
    WriteResult next = write("newer");
    const std::string id = next.commit.commit_id;
    ASSERT_TRUE(atomic_write_file(fs::path(body().string() + ".keep." + id), bytes_of("old")));
    ASSERT_TRUE(write_json_file_atomic(fs::path(manifest_path(body()).string() + ".keep." + id),
                                       manifest_to_json(old.manifest)));
    fs::remove(outbox(next.commit));
    std::ofstream(inflight_marker_path(fixture_.data_dir(), id)) << c.marker_text;

    fixture_.open();
    EXPECT_EQ(body_bytes(), bytes_of(c.stands ? "newer" : "old")) << c.name;
    EXPECT_EQ(record(next.commit)["status"], c.stands ? "applied_local" : "aborted_local")
        << c.name;
    EXPECT_EQ(fs::exists(outbox(next.commit)), c.stands) << c.name;
    EXPECT_EQ(load_manifest(kId, body()).last_commit_id,
              c.stands ? id : old.commit.commit_id) << c.name;
    EXPECT_FALSE(fs::exists(inflight_marker_path(fixture_.data_dir(), id))) << c.name;
    EXPECT_FALSE(fs::exists(body().string() + ".keep." + id)) << c.name;
    EXPECT_EQ(store().recovery_status()["unsettled_blocks"], 0) << c.name;
    fixture_.close();
    fs::remove_all(fixture_.root() / "data");
    fs::remove_all(fixture_.root() / "blocks");
  }
}

TEST_F(JournalRecoveryTest, PartialAppendIsCutBackToItsBase) {
  WriteResult base = write("base");
  CommitInfo append = test::append_over_base(base.commit);
  put_staged(append);
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("base+m")));
  fixture_.open();
  EXPECT_EQ(body_bytes(), bytes_of("base"));
  EXPECT_EQ(record(append)["status"], "aborted_local");
}

// An in-place append that created the block leaves, cut short, an empty,
// partial or (when the file system kept the length but not the data) zeroed
// body and no manifest: the block goes back to absent, never reads as a
// block the client was not told was stored.
TEST_F(JournalRecoveryTest, FirstAppendCutShortLeavesNoBlock) {
  const Bytes appended = bytes_of("0123456789");
  CommitInfo append;
  append.block_id = test::kId;
  append.op = "append";
  append.commit_id = std::string(64, 'c');
  append.body_hash = sha3_256_hex(appended);
  append.new_size = appended.size();
  append.new_head_hash = sha3_256_hex(appended);
  append.physical_body_hash = append.new_head_hash;
  append.generation = 1;
  append.outbox_required = true;
  const struct {
    const char* name;
    Bytes body;
  } cases[] = {
      {"empty", {}},
      {"partial", bytes_of("01234")},
      {"zeros of the full length", Bytes(appended.size(), 0)},
  };
  for (const auto& c : cases) {
    put_staged(append);
    fs::create_directories(body().parent_path());
    ASSERT_TRUE(atomic_write_file(body(), c.body));
    fixture_.open();
    EXPECT_FALSE(fs::exists(body())) << c.name;
    EXPECT_EQ(record(append)["status"], "aborted_local") << c.name;
    EXPECT_FALSE(store().do_read(kId).ok) << c.name;
  }
  // A body with a manifest is some later commit's, whatever its bytes.
  write("0123");
  put_staged(append);
  fixture_.open();
  EXPECT_EQ(body_bytes(), bytes_of("0123"));
  EXPECT_EQ(record(append)["status"], "aborted_local");
}

// A record left staged by an attempt that never completed must not cut back
// the body of a later write that was acknowledged.
TEST_F(JournalRecoveryTest, StaleStagedRecordNeverTouchesALaterAcknowledgedBody) {
  WriteResult first = write("a much longer first body");
  WriteResult later = write("short later");
  put_staged(first.commit);
  fixture_.open();
  EXPECT_EQ(record(first.commit)["status"], "aborted_local");
  EXPECT_EQ(body_bytes(), bytes_of("short later"));
  EXPECT_EQ(load_manifest(kId, body()).last_commit_id, later.commit.commit_id);
  EXPECT_TRUE(store().do_read(kId).ok);
}

TEST_F(JournalRecoveryTest, StagedWithForeignBytesOfTheNewSizeLeavesTheBody) {
  WriteResult base = write("base");
  CommitInfo staged = store().do_write(kId, bytes_of("new body"), {}).commit;
  ASSERT_TRUE(save_manifest(body(), base.manifest));
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("xxxxxxxx")));
  put_staged(staged);
  fixture_.open();
  EXPECT_EQ(record(staged)["status"], "aborted_local");
  EXPECT_EQ(body_bytes(), bytes_of("xxxxxxxx"));
}

TEST_F(JournalRecoveryTest, StagedWithoutBodyIsAborted) {
  WriteResult w = write("abc");
  fs::remove(body());
  put_staged(w.commit);
  fixture_.open();
  EXPECT_EQ(record(w.commit)["status"], "aborted_local");
}

TEST_F(JournalRecoveryTest, AppliedCommitGetsItsMissingManifestBack) {
  WriteResult w = write("abc");
  fs::remove(manifest_path(body()));
  mark_in_flight(w.commit.commit_id);
  fixture_.open();
  BlockManifest m = load_manifest(kId, body());
  EXPECT_EQ(m.last_commit_id, w.commit.commit_id);
  EXPECT_EQ(m.generation, 1u);

  fs::remove(manifest_path(body()));
  ASSERT_TRUE(atomic_write_file(body(), bytes_of("abd")));
  mark_in_flight(w.commit.commit_id);
  fixture_.open();
  EXPECT_FALSE(fs::exists(manifest_path(body())));
}

TEST_F(JournalRecoveryTest, MissingOutboxIsRewrittenUnlessReplicationIsSettled) {
  struct Case {
    const char* name;
    std::function<void(const CommitInfo&, nlohmann::json&)> settle;
    bool rewritten;
  };
  const std::string sync = fixture_.data_dir() + "/sync";
  auto put = [](const fs::path& path, const nlohmann::json& value) {
    ASSERT_TRUE(write_json_file_atomic(path, value));
  };
  const Case cases[] = {
      {"nothing", [](const CommitInfo&, nlohmann::json&) {}, true},
      {"quorum ack",
       [&](const CommitInfo& c, nlohmann::json&) {
         put(fs::path(sync) / "quorum_acks" / (c.commit_id + ".json"), {{"status", "applied_quorum"}});
       },
       false},
      {"quorum ack other status",
       [&](const CommitInfo& c, nlohmann::json&) {
         put(fs::path(sync) / "quorum_acks" / (c.commit_id + ".json"), {{"status", "pending"}});
       },
       true},
      {"outbox done",
       [&](const CommitInfo& c, nlohmann::json&) {
         put(fs::path(sync) / "outbox_done" / (c.commit_id + ".json"), {{"ack_status", "acked_quorum"}});
       },
       false},
      {"payload not retained",
       [](const CommitInfo&, nlohmann::json& r) { r["payload_retained"] = false; }, false},
      {"payload retained", [](const CommitInfo&, nlohmann::json& r) { r["payload_retained"] = true; },
       true},
      {"payload collected", [](const CommitInfo&, nlohmann::json& r) { r["payload_gc_at"] = 1; },
       false},
      {"replicated commit", [](const CommitInfo&, nlohmann::json& r) { r["outbox_required"] = false; },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    WriteResult w = write("body " + std::to_string(n++));
    nlohmann::json r = record(w.commit);
    c.settle(w.commit, r);
    put_record(r);
    fs::remove(outbox(w.commit));
    fixture_.open();
    EXPECT_EQ(fs::exists(outbox(w.commit)), c.rewritten) << c.name;
  }
}

// Records that cannot be used are left as they are too, but refuse every
// block until they are moved aside.
TEST_F(JournalRecoveryTest, OtherStatusesAndUnusableRecordsAreLeftAlone) {
  WriteResult w = write("abc");
  fs::remove(outbox(w.commit));
  for (const char* status : {"committed", "aborted_local"}) {
    nlohmann::json r = record(w.commit);
    r["status"] = status;
    put_record(r);
    fixture_.open();
    EXPECT_EQ(record(w.commit)["status"], status);
  }
  // Read by the full pass of a data directory without the stamp.
  forget_the_pass();
  fs::path commits = fs::path(fixture_.data_dir()) / "sync" / "commits";
  std::ofstream(commits / "garbage.json") << "{not json";
  std::ofstream(commits / "array.json") << "[1]";
  std::ofstream(commits / "sealed.json") << R"({"commit_id":"x","meta_chain_sealed":"yes"})";
  const std::string bad_block_id(64, 'b');
  const std::string bad_block =
      R"({"commit_id":")" + bad_block_id + R"(","block_id":"ZZ","status":"staged_local"})";
  std::ofstream(commits / (bad_block_id + ".json")) << bad_block;
  EXPECT_NO_THROW(fixture_.open());
  EXPECT_EQ(store().do_read(kId).code, ErrorCode::IO_ERROR);
  EXPECT_EQ(store().recovery_status()["unreadable_records"].size(), 4u);
  EXPECT_EQ(read_file_bytes(commits / (bad_block_id + ".json")), test::bytes_of(bad_block));

  for (const char* name : {"garbage.json", "array.json", "sealed.json"}) fs::remove(commits / name);
  fs::remove(commits / (bad_block_id + ".json"));
  EXPECT_FALSE(store().retry_recovery());
  EXPECT_TRUE(store().do_read(kId).ok);
}

// Recovery reads the records the markers name, and only those: a staged
// record without a marker is not met (no crash leaves one), and a marker is
// removed once its record is final.
TEST_F(JournalRecoveryTest, OnlyRecordsNamedByMarkersAreRead) {
  WriteResult old = write("old");
  WriteResult next = write("newer");
  EXPECT_TRUE(fs::is_empty(markers()));
  ASSERT_TRUE(save_manifest(body(), old.manifest));
  CommitInfo unmarked = next.commit;
  unmarked.status = kStagedLocal;
  ASSERT_TRUE(write_commit_record(fixture_.data_dir(), unmarked));
  fixture_.open();
  EXPECT_EQ(record(next.commit)["status"], "staged_local");

  mark_in_flight(next.commit.commit_id);
  mark_in_flight(std::string(64, 'c'));  // its commit never reached the journal
  fixture_.open();
  EXPECT_EQ(record(next.commit)["status"], "applied_local");
  EXPECT_EQ(load_manifest(kId, body()).last_commit_id, next.commit.commit_id);
  EXPECT_TRUE(fs::is_empty(markers()));
}

// A data directory from before the stamp is recovered by a pass over every
// record, which then writes the stamp; later starts read markers only. The
// marker directory alone says nothing: any commit makes it.
TEST_F(JournalRecoveryTest, DataDirectoryWithoutTheStampGetsOneFullPass) {
  for (bool markers_left : {false, true}) {
    auto [old, next] = crash_after_second_body();
    const fs::path marker = inflight_marker_path(fixture_.data_dir(), next.commit.commit_id);
    forget_the_pass();
    if (markers_left) {
      fs::create_directories(markers());
      std::ofstream(inflight_marker_path(fixture_.data_dir(), std::string(64, 'e'))).flush();
    }
    fixture_.open();
    EXPECT_EQ(record(next.commit)["status"], "applied_local") << markers_left;
    EXPECT_TRUE(fs::exists(stamp())) << markers_left;
    EXPECT_TRUE(fs::is_empty(markers())) << markers_left;
    EXPECT_FALSE(fs::exists(marker)) << markers_left;
  }
}

// A marker goes only with a record that is final or absent. A record that
// exists but cannot be read keeps its marker, and says so at each recovery:
// dropped, the marker would leave the record unseen for good.
TEST_F(JournalRecoveryTest, MarkerStaysUntilItsRecordIsFinalOrAbsent) {
  using At = test::ReadFaults::At;
  struct Fault {
    At at;
    int error;
  };
  struct Case {
    const char* name;
    // Leaves a record (or none) with its marker; returns the commit id.
    std::function<std::string()> put;
    std::optional<Fault> fault;
    bool marker_kept;
    // The record's status after recovery; nullptr: no record file, "-": the
    // file is left as it was (not a record that can be read).
    const char* status_after;
    const char* reported;  // the cause on standard error; nullptr: nothing
  };
  auto staged = [this] { return crash_after_second_body().second.commit.commit_id; };
  auto applied = [this](const std::function<void(const CommitInfo&, nlohmann::json&)>& edit) {
    WriteResult w = write("applied");
    nlohmann::json r = record(w.commit);
    edit(w.commit, r);
    put_record(r);
    return w.commit.commit_id;
  };
  auto raw = [this](const std::function<void(const fs::path&)> make) {
    const std::string id(64, 'd');
    make(commit_record_path(fixture_.data_dir(), id));
    mark_in_flight(id);
    return id;
  };
  auto text = [](const std::string& content) {
    return [content](const fs::path& path) { std::ofstream(path) << content; };
  };
  const std::vector<Case> cases = {
      {"RecordAbsent", [&] { return raw([](const fs::path&) {}); }, std::nullopt, false, nullptr,
       nullptr},
      {"Staged", staged, std::nullopt, false, "applied_local", nullptr},
      {"AppliedWithOutbox", [&] { return applied([](const CommitInfo&, nlohmann::json&) {}); },
       std::nullopt, false, "applied_local", nullptr},
      {"AppliedOutboxMissingIsRewritten",
       [&] {
         return applied([this](const CommitInfo& c, nlohmann::json&) { fs::remove(outbox(c)); });
       },
       std::nullopt, false, "applied_local", nullptr},
      {"AppliedWithoutDueOutbox",
       [&] {
         return applied([this](const CommitInfo& c, nlohmann::json& r) {
           fs::remove(outbox(c));
           r["payload_retained"] = false;
         });
       },
       std::nullopt, false, "applied_local", nullptr},
      {"Aborted",
       [&] {
         return applied([](const CommitInfo&, nlohmann::json& r) { r["status"] = "aborted_local"; });
       },
       std::nullopt, false, "aborted_local", nullptr},
      {"OpenFails", staged, Fault{At::open, EIO}, true, "staged_local", "Input/output error"},
      {"ReadFails", staged, Fault{At::read, EIO}, true, "staged_local", "Input/output error"},
      {"OpenRefused", staged, Fault{At::open, EACCES}, true, "staged_local", "Permission denied"},
      {"Unparseable", [&] { return raw(text("{not json")); }, std::nullopt, true, "-",
       "not a JSON object"},
      {"NotAnObject", [&] { return raw(text("[1]")); }, std::nullopt, true, "-",
       "not a JSON object"},
      {"NotACommitRecord",
       [&] { return raw(text(R"({"commit_id":"x","meta_chain_sealed":"yes"})")); }, std::nullopt,
       true, "-", "not a commit record"},
      {"NotRegular", [&] { return raw([](const fs::path& p) { fs::create_directories(p); }); },
       std::nullopt, true, "-", "Is a directory"},
  };
  test::ReadFaults faults;
  for (const Case& c : cases) {
    faults.clear();
    fixture_.open();
    const std::string id = c.put();
    const fs::path record_path = commit_record_path(fixture_.data_dir(), id);
    const fs::path marker = inflight_marker_path(fixture_.data_dir(), id);
    if (c.fault) faults.fail(record_path, c.fault->at, c.fault->error);

    testing::internal::CaptureStderr();
    fixture_.open(faults.ops());
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(fs::exists(marker), c.marker_kept) << c.name;
    if (c.status_after == nullptr) {
      EXPECT_FALSE(fs::exists(record_path)) << c.name;
    } else if (std::string(c.status_after) != "-") {
      EXPECT_EQ(read_json_object_file(record_path).value_or(nlohmann::json())["status"],
                c.status_after)
          << c.name;
    }
    if (c.reported == nullptr) {
      EXPECT_EQ(err.find("block_store: recovery"), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_NE(err.find("block_store: recovery: " + quoted_path(record_path) + ": " + c.reported),
                std::string::npos)
          << c.name << ": " << err;
    }
    // What cannot be read is left for the next recovery (the store retries
    // it once the fault is gone); leave none for the next row.
    faults.clear();
    fs::remove_all(record_path);
    fs::remove(marker);
  }
}

// The record that could not be read is met again: once it reads, the next
// recovery finishes its commit and drops the marker.
TEST_F(JournalRecoveryTest, UnreadableRecordIsRecoveredOnceItReadsAgain) {
  auto [old, next] = crash_after_second_body();
  const fs::path marker = inflight_marker_path(fixture_.data_dir(), next.commit.commit_id);
  test::ReadFaults faults;
  faults.fail(commit_record_path(fixture_.data_dir(), next.commit.commit_id),
              test::ReadFaults::At::read, EIO);
  testing::internal::CaptureStderr();
  fixture_.open(faults.ops());
  fixture_.open(faults.ops());
  const std::string err = testing::internal::GetCapturedStderr();
  // One line per recovery.
  const std::string line = "block_store: recovery: " +
                           quoted_path(commit_record_path(fixture_.data_dir(),
                                                          next.commit.commit_id));
  const auto first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(line, first + 1), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(load_manifest(kId, body()).last_commit_id, old.commit.commit_id);

  faults.clear();
  fixture_.open(faults.ops());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(record(next.commit)["status"], "applied_local");
  EXPECT_EQ(load_manifest(kId, body()).last_commit_id, next.commit.commit_id);
}

// A record whose block's manifest or body exists but cannot be read is left
// as it is, marker and all: the manifest tells whose body is on disk, and a
// guess could abort a commit that landed or cut back a body a later commit
// owns. Once the files read again, the next recovery settles the record.
TEST_F(JournalRecoveryTest, RecordWhoseBlockCannotBeReadIsLeftUntilItReads) {
  using At = test::ReadFaults::At;
  enum class File { manifest, body };
  struct Case {
    const char* name;
    std::function<CommitInfo()> put;  // leaves a record with its marker
    File file;
    At at;
    int error;
    const char* status_after;  // once the files read again
    const char* body_after;
  };
  auto staged_write = [this] { return crash_after_second_body().second.commit; };
  // An in-place append interrupted after two of its three bytes.
  auto staged_append = [this] {
    WriteResult base = write("base");
    AppendResult a = store().do_append(kId, bytes_of("xyz"), {});
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(save_manifest(body(), base.manifest));
    fs::resize_file(body(), 6);
    put_staged(a.commit);
    return a.commit;
  };
  auto applied = [this] {
    WriteResult w = write("applied");
    put_record(record(w.commit));
    return w.commit;
  };
  const std::vector<Case> cases = {
      {"StagedWriteManifestOpenEio", staged_write, File::manifest, At::open, EIO,
       "applied_local", "newer"},
      {"StagedWriteManifestOpenEmfile", staged_write, File::manifest, At::open, EMFILE,
       "applied_local", "newer"},
      {"StagedWriteManifestReadEio", staged_write, File::manifest, At::read, EIO,
       "applied_local", "newer"},
      {"StagedAppendManifestOpenEmfile", staged_append, File::manifest, At::open, EMFILE,
       "aborted_local", "base"},
      {"StagedAppendManifestReadEio", staged_append, File::manifest, At::read, EIO,
       "aborted_local", "base"},
      {"StagedAppendBodyReadEio", staged_append, File::body, At::read, EIO, "aborted_local",
       "base"},
      {"AppliedManifestOpenEmfile", applied, File::manifest, At::open, EMFILE, "applied_local",
       "applied"},
  };
  auto file_text = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  test::ReadFaults faults;
  for (const Case& c : cases) {
    faults.clear();
    fixture_.open();
    const CommitInfo commit = c.put();
    const fs::path marker = inflight_marker_path(fixture_.data_dir(), commit.commit_id);
    const std::string status_before = record(commit)["status"];
    const std::string body_before = file_text(body());
    const std::string manifest_before = file_text(manifest_path(body()));
    const fs::path failing = c.file == File::manifest ? manifest_path(body()) : body();
    faults.fail(failing, c.at, c.error);

    testing::internal::CaptureStderr();
    fixture_.open(faults.ops());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(marker)) << c.name;
    EXPECT_EQ(record(commit)["status"], status_before) << c.name;
    EXPECT_EQ(file_text(body()), body_before) << c.name;
    EXPECT_EQ(file_text(manifest_path(body())), manifest_before) << c.name;
    EXPECT_NE(err.find("block_store: recovery: " + quoted_path(failing) + ": " +
                       ::strerror(c.error) + "; left for the next recovery"),
              std::string::npos)
        << c.name << ": " << err;

    faults.clear();
    fixture_.open(faults.ops());
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    EXPECT_EQ(record(commit)["status"], c.status_after) << c.name;
    EXPECT_EQ(file_text(body()), c.body_after) << c.name;
  }
}

// The full pass over a data directory without the stamp writes it only
// when it has walked and settled every record: after a failure nothing
// names the records it missed, so the next recovery walks again.
TEST_F(JournalRecoveryTest, FullPassWritesTheStampOnlyWhenEveryRecordWasSettled) {
  const fs::path commits = fs::path(fixture_.data_dir()) / "sync" / "commits";
  const fs::path moved = commits.string() + ".real";
  test::ReadFaults faults;
  struct Case {
    const char* name;
    std::function<void(const CommitInfo&)> spoil;
    std::function<void()> mend;
    const char* reported;
  };
  const std::vector<Case> cases = {
      {"CommitsDirectoryCannotBeOpened",
       [&](const CommitInfo&) {
         fs::rename(commits, moved);
         fs::create_directory_symlink(commits.filename(), commits);  // a loop: ELOOP
       },
       [&] {
         fs::remove(commits);
         fs::rename(moved, commits);
       },
       "walk"},
      {"RecordCannotBeRead",
       [&](const CommitInfo& c) {
         faults.fail(commit_record_path(fixture_.data_dir(), c.commit_id),
                     test::ReadFaults::At::open, EIO);
       },
       [&] { faults.clear(); }, "Input/output error"},
  };
  for (const Case& c : cases) {
    faults.clear();
    fixture_.open();
    auto [old, next] = crash_after_second_body();
    forget_the_pass();
    c.spoil(next.commit);

    testing::internal::CaptureStderr();
    fixture_.open(faults.ops());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(stamp())) << c.name;
    EXPECT_NE(err.find(c.reported), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find("incomplete; the next recovery runs it again"), std::string::npos)
        << c.name << ": " << err;

    c.mend();
    EXPECT_EQ(record(next.commit)["status"], "staged_local") << c.name;
    fixture_.open(faults.ops());
    EXPECT_TRUE(fs::exists(stamp())) << c.name;
    EXPECT_EQ(record(next.commit)["status"], "applied_local") << c.name;
  }
}

// No commits directory: nothing was ever journalled, and the pass is done.
TEST_F(JournalRecoveryTest, FullPassWithoutCommitsDirectoryIsComplete) {
  fs::remove_all(fs::path(fixture_.data_dir()) / "sync");
  testing::internal::CaptureStderr();
  fixture_.open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(stamp()));
}

// A standby shares the directories of a live writer: building its store
// touches nothing, not even a leftover.
TEST_F(JournalRecoveryTest, StandbyStoreTouchesNoFile) {
  auto [old, next] = crash_after_second_body();
  fs::path leftover = fs::path(body().string() + ".tmp.1f3a");
  std::ofstream(leftover) << "x";
  fixture_.open_standby();
  EXPECT_EQ(record(next.commit)["status"], "staged_local");
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(inflight_marker_path(fixture_.data_dir(), next.commit.commit_id)));
  EXPECT_EQ(load_manifest(kId, body()).last_commit_id, old.commit.commit_id);
}

}  // namespace
}  // namespace qel::storage
