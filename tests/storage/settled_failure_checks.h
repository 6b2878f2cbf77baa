#pragma once

// The change paths the settled-failure sweeps drive, and what they check of
// one change after any mix of failing calls, power cuts and kills: the
// block holds the change exactly when the journal says it was applied, an
// answer of ok means it is there and one of IO_ERROR that it is not, the
// outbox as a peer pulls it announces only applied commits whose payload is
// there, and the change, retried or resent, lands exactly once.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/block_layout.h"
#include "storage/block_store.h"
#include "storage/commit_journal.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/storage/disk_images.h"
#include "tests/storage/recovery_checks.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage::test {

enum class ChangePath {
  write,
  write_same_size,  // a write of as many bytes as kOld holds
  write_from_file,
  append_rebuild,
  append_temp_copy,
  append_in_place,
  mergeable_append,
  peer_write,
  peer_merge,
};

struct ChangeCase {
  const char* name;
  ChangePath path;
  bool had_body = true;  // the block held kOld before (else it was absent)
  bool fresh = false;    // nothing was ever written: not even kOtherId
};

inline void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Every way a change reaches a block, onto a body and onto none.
inline std::vector<ChangeCase> every_change_path() {
  return {
      {"Write", ChangePath::write},
      {"WriteFromFile", ChangePath::write_from_file},
      {"AppendRebuild", ChangePath::append_rebuild},
      {"AppendTempCopy", ChangePath::append_temp_copy},
      {"AppendInPlace", ChangePath::append_in_place},
      {"MergeableAppend", ChangePath::mergeable_append},
      {"PeerWrite", ChangePath::peer_write},
      {"PeerMerge", ChangePath::peer_merge},
      {"WriteNoBody", ChangePath::write, false},
      {"AppendInPlaceNoBody", ChangePath::append_in_place, false},
      {"MergeableAppendNoBody", ChangePath::mergeable_append, false},
      {"PeerMergeNoBody", ChangePath::peer_merge, false},
  };
}

inline bool is_peer(ChangePath path) {
  return path == ChangePath::peer_write || path == ChangePath::peer_merge;
}
inline bool is_mergeable(ChangePath path) {
  return path == ChangePath::mergeable_append || path == ChangePath::peer_merge;
}

inline void configure(StoreFixture& fixture, ChangePath path) {
  fixture.config().hash_cache = true;
  fixture.config().append_fast_path = path == ChangePath::append_temp_copy;
  fixture.config().true_append_fast_path = path == ChangePath::append_in_place;
}

inline const Bytes& merged_entry() {
  static const Bytes entry = bytes_of("an entry merged from a peer");
  return entry;
}

// The block before the change: kOld (a mergeable entry for the mergeable
// paths) in kId unless the case has no body, and kOtherId beside it unless
// the store is fresh.
inline void seed(BlockStore& store, const ChangeCase& c) {
  if (c.fresh) return;
  ASSERT_TRUE(store.do_write(kOtherId, kOld, {}).ok);
  if (!c.had_body) return;
  ASSERT_TRUE(store.do_append(kId, kOld, is_mergeable(c.path) ? mergeable() : CommitOptions{}).ok);
}

// A peer's commit for the peer paths (built once per case).
inline std::pair<nlohmann::json, Bytes> peer_change(const ChangeCase& c) {
  if (c.path == ChangePath::peer_merge) return peer_merge_commit(kId, merged_entry());
  StoreFixture peer(2, scratch_parent());
  peer.open(without_flushes());
  if (c.had_body) {
    EXPECT_TRUE(peer.store().do_append(kId, kOld, {}).ok);
  }
  WriteResult result = peer.store().do_write(kId, kNew, {});
  return {commit_to_json(result.commit), kNew};
}

struct ChangeAnswer {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  // An error whose undo the store still owes: told only once the store
  // settled it, so a stop before leaves the change unanswered.
  bool held = false;
};

// Runs the change once; `staged` is a file holding kNew for writes from a file.
inline ChangeAnswer run_change(BlockStore& store, const ChangeCase& c,
                               const std::pair<nlohmann::json, Bytes>& peer,
                               const std::filesystem::path& staged) {
  switch (c.path) {
    case ChangePath::write: {
      WriteResult r = store.do_write(kId, kNew, {});
      return {r.ok, r.code, !r.settling_commit_id.empty()};
    }
    case ChangePath::write_same_size: {
      static const Bytes same_size = bytes_of("the new content of the block");
      static_assert(sizeof("the new content of the block") == sizeof("the old content of the block"));
      WriteResult r = store.do_write(kId, same_size, {});
      return {r.ok, r.code, !r.settling_commit_id.empty()};
    }
    case ChangePath::write_from_file: {
      EXPECT_TRUE(atomic_write_file(staged, kNew));
      WriteResult r = store.do_write_from_file(kId, staged.string(), kNew.size(), {});
      return {r.ok, r.code, !r.settling_commit_id.empty()};
    }
    case ChangePath::peer_write:
    case ChangePath::peer_merge: {
      ApplyCommitResult r = store.do_apply_commit(peer.first, peer.second);
      return {r.ok, r.code, !r.settling_commit_id.empty()};
    }
    default: {
      AppendResult r = store.do_append(kId, kAppendedTail,
                                       is_mergeable(c.path) ? mergeable() : CommitOptions{});
      return {r.ok, r.code, !r.settling_commit_id.empty()};
    }
  }
}

// What kId holds once the change stands (from a run without faults).
inline Bytes changed_body(const ChangeCase& c, const std::pair<nlohmann::json, Bytes>& peer) {
  StoreFixture fixture(2, scratch_parent());
  configure(fixture, c.path);
  fixture.open(without_flushes());
  seed(fixture.store(), c);
  EXPECT_TRUE(run_change(fixture.store(), c, peer, fixture.root() / "staged").ok) << c.name;
  return fixture.store().do_read(kId).data;
}

// The commit records in the journal.
inline std::set<std::string> journal_ids(const std::string& data_dir) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(commits_dir(data_dir), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp.") == std::string::npos && entry.path().extension() == ".json") {
      ids.insert(entry.path().stem().string());
    }
  }
  return ids;
}

// `fixture` opened over `ops` and seeded for the case; returns the journal's
// records before the change.
inline std::set<std::string> open_seeded(StoreFixture& fixture, const ChangeCase& c,
                                         FileOps ops) {
  configure(fixture, c.path);
  fixture.open(std::move(ops));
  seed(fixture.store(), c);
  return journal_ids(fixture.data_dir());
}

// The same with plain file operations, closed again (for a sweep that
// opens it over a disk model).
inline std::set<std::string> seeded_and_closed(StoreFixture& fixture, const ChangeCase& c) {
  const auto before = open_seeded(fixture, c, without_flushes());
  fixture.close();
  return before;
}

inline std::string record_status(const std::string& data_dir, const std::string& id) {
  auto record = read_json_object_file(commit_record_path(data_dir, id));
  return record ? json_string_field(*record, "status") : "";
}

// The outbox as a peer pulls it: every record names an applied commit whose
// payload chunk is there, whole.
inline void expect_outbox_pullable(const std::string& data_dir, const std::string& label) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(outbox_dir(data_dir), ec)) {
    if (entry.path().extension() != ".json") continue;
    const std::string id = entry.path().stem().string();
    auto record = read_json_object_file(commit_record_path(data_dir, id));
    ASSERT_TRUE(record) << label << ": outbox record without its commit " << id;
    EXPECT_EQ(json_string_field(*record, "status"), kAppliedLocal)
        << label << ": the outbox announces a commit that is not applied " << id;
    const std::string body_hash = json_string_field(*record, "body_hash");
    auto chunk = read_file_bytes(chunks_dir(data_dir) / body_hash);
    ASSERT_TRUE(chunk) << label << ": the outbox announces a commit without its payload " << id;
    EXPECT_EQ(sha3_256_hex(*chunk), body_hash) << label << " " << id;
  }
}

// The change's own records, against what kId serves (`read`): applied
// exactly when the block holds the change, with its outbox record when
// local and not while it is not applied; what that record announces, as a
// peer pulls it, ends where this node's block is. `expected_new` is the
// block holding the change.
inline void expect_change_agrees(const std::string& data_dir, const ChangeCase& c,
                                 const std::set<std::string>& before, const ReadResult& read,
                                 const Bytes& expected_new, const std::string& label) {
  const bool holds = read.ok && read.data == expected_new;
  for (const std::string& id : journal_ids(data_dir)) {
    if (before.count(id) != 0) continue;
    const std::string status = record_status(data_dir, id);
    const bool applied = status == kAppliedLocal;
    EXPECT_EQ(applied, holds) << label << ": record " << status << " beside a block that "
                              << (holds ? "holds" : "lacks") << " the change";
    const auto pulled = read_json_object_file(outbox_record_path(data_dir, id));
    if (!applied) {
      EXPECT_FALSE(pulled) << label << ": outbox record of an unapplied change";
      continue;
    }
    if (is_peer(c.path)) continue;
    ASSERT_TRUE(pulled) << label << ": applied, unannounced";
    const std::optional<CommitInfo> announced = commit_from_json(*pulled);
    ASSERT_TRUE(announced) << label << ": the outbox record is no commit " << id;
    EXPECT_EQ(announced->commit_id, id) << label;
    EXPECT_EQ(announced->block_id, kId) << label;
    EXPECT_EQ(announced->new_head_hash, read.manifest.head_hash)
        << label << ": a peer pulls a head this node does not serve";
    EXPECT_EQ(announced->new_size, read.data.size())
        << label << ": a peer pulls a size this node does not serve";
  }
}

// The block as a settled store must show it after the change: the change's
// bytes when it stands (`stands`), else the old body (or none).
inline void expect_block(BlockStore& store, const std::string& data_dir, const ChangeCase& c,
                         const std::set<std::string>& before, bool stands,
                         const Bytes& expected_new, const std::string& label) {
  ReadResult read = store.do_read(kId);
  if (stands) {
    EXPECT_TRUE(read.ok) << label << " read code " << static_cast<int>(read.code);
    EXPECT_EQ(read.data, expected_new) << label << ": the change that stands is not served";
  } else if (c.had_body) {
    EXPECT_TRUE(read.ok) << label << " read code " << static_cast<int>(read.code);
    EXPECT_EQ(read.data, kOld) << label
        << ": a change answered with an error is served";
  } else {
    EXPECT_FALSE(read.ok) << label << ": a change answered with an error made the block";
    EXPECT_EQ(read.code, ErrorCode::BLOCK_NOT_FOUND) << label;
  }
  EXPECT_EQ(store.recovery_status()["unsettled_blocks"], 0) << label;
  expect_settled_journal(data_dir, label);
  expect_outbox_pullable(data_dir, label);
  expect_change_agrees(data_dir, c, before, read, expected_new, label);
}

// The change retried by its client (after an error) or resent by its peer
// (always): it lands once, and the block then holds exactly the change.
inline void expect_lands_once(BlockStore& store, const ChangeCase& c, bool answered_ok,
                              const std::pair<nlohmann::json, Bytes>& peer,
                              const std::filesystem::path& staged, const Bytes& expected_new,
                              const std::string& label) {
  if (answered_ok && !is_peer(c.path)) return;
  ChangeAnswer again = run_change(store, c, peer, staged);
  EXPECT_TRUE(again.ok) << label << ": the change resent got code "
                        << static_cast<int>(again.code);
  ReadResult read = store.do_read(kId);
  EXPECT_TRUE(read.ok) << label;
  EXPECT_EQ(read.data, expected_new) << label << ": the change did not land exactly once";
  EXPECT_EQ(store.do_cluster_snapshot()["blocks_total"], 2) << label;
}

}  // namespace qel::storage::test
