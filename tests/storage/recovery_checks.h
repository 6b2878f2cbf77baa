#pragma once

// What every crash and power-loss sweep checks once recovery has run: each
// journal record is settled, every applied local commit has its outbox
// record and every outbox record an applied commit, no temporary file is
// left anywhere under the store's roots, and every block is sound: its
// manifest file matches its body, a scrub finds it clean and the next
// append is accepted.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/block_layout.h"
#include "storage/block_store.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"

namespace qel::storage::test {

inline void expect_settled_journal(const std::string& data_dir, const std::string& label) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(commits_dir(data_dir), ec)) {
    // A temporary sibling is no record (expect_no_temporaries looks at those).
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) continue;
    auto record = read_json_object_file(entry.path());
    ASSERT_TRUE(record) << label << " " << entry.path();
    std::string status = json_string_field(*record, "status");
    EXPECT_TRUE(status == "applied_local" || status == "aborted_local") << label << " " << status;
    if (status == "applied_local" && (*record)["outbox_required"] == true) {
      std::string id = json_string_field(*record, "commit_id");
      EXPECT_TRUE(std::filesystem::exists(outbox_record_path(data_dir, id))) << label << " " << id;
    }
  }
  // An outbox record announces a commit to peers: never one that was voided.
  for (const auto& entry : std::filesystem::directory_iterator(outbox_dir(data_dir), ec)) {
    if (entry.path().extension() != ".json") continue;
    auto record = read_json_object_file(commits_dir(data_dir) / entry.path().filename());
    EXPECT_TRUE(record && json_string_field(*record, "status") == "applied_local")
        << label << " outbox record of an unapplied commit " << entry.path();
  }
}

// No temporary file (unless `temporaries`: a live store's failed calls may
// leave some for the next start's sweep) and no second name of an old body
// (kept_body.h). `root` may not exist yet (nothing was ever written).
inline void expect_no_temporaries(const std::filesystem::path& root, const std::string& label,
                                  bool temporaries = false) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!temporaries) {
      EXPECT_EQ(name.find(".tmp."), std::string::npos) << label << " " << entry.path();
    }
    EXPECT_EQ(name.find(".keep."), std::string::npos) << label << " " << entry.path();
  }
}

// The manifest file beside a body describes exactly that body: size, every
// hash, and for a mergeable block entries laid end to end over it, each
// payload matching its hash.
inline void expect_manifest_matches_body(const std::filesystem::path& body_path,
                                         const std::string& block_id, const std::string& label) {
  auto body = read_file_bytes(body_path);
  ASSERT_TRUE(body) << label << " " << block_id << ": no body";
  auto object = read_manifest_object(body_path);
  ASSERT_TRUE(object) << label << " " << block_id << ": a body without a manifest";
  auto manifest = manifest_from_json(*object, block_id);
  ASSERT_TRUE(manifest) << label << " " << block_id;
  BlockManifest actual = *manifest;
  recompute_manifest_hashes(actual, *body);
  EXPECT_EQ(manifest->size_bytes, body->size()) << label << " " << block_id;
  EXPECT_EQ(manifest->head_hash, actual.head_hash) << label << " " << block_id;
  EXPECT_EQ(manifest->physical_body_hash, actual.physical_body_hash) << label << " " << block_id;
  EXPECT_EQ(manifest->content_hash, actual.content_hash) << label << " " << block_id;
  EXPECT_EQ(manifest->state_hash, actual.state_hash) << label << " " << block_id;
  if (manifest->consistency_mode != kMergeableMode) return;
  EXPECT_EQ(manifest->entry_set_root, actual.entry_set_root) << label << " " << block_id;
  std::uint64_t offset = 0;
  for (const auto& entry : manifest->append_entries) {
    ASSERT_EQ(entry.offset, offset) << label << " " << block_id << " entry " << entry.entry_hash;
    ASSERT_LE(entry.size_bytes, body->size() - offset) << label << " " << block_id;
    EXPECT_EQ(entry.payload_hash, sha3_256_hex(body->data() + offset, entry.size_bytes))
        << label << " " << block_id << " entry " << entry.entry_hash;
    offset += entry.size_bytes;
  }
  EXPECT_EQ(offset, body->size()) << label << " " << block_id << ": entries do not cover the body";
}

// The block is as recovery must leave it, absent or sound: a body has a
// manifest that matches it, a scrub finds it clean, and in either case the
// next append is accepted. The append changes the block.
inline void expect_sound_block(BlockStore& store, const std::filesystem::path& body_path,
                               const std::string& block_id, const std::string& label) {
  std::error_code ec;
  if (std::filesystem::exists(body_path, ec)) {
    expect_manifest_matches_body(body_path, block_id, label);
    ScrubResult scrub = store.do_scrub(block_id);
    EXPECT_TRUE(scrub.ok) << label << " " << block_id << ": scrub code "
                          << static_cast<int>(scrub.code);
  }
  const std::string tail = " appended after recovery";
  AppendResult next = store.do_append(block_id, Bytes(tail.begin(), tail.end()), {});
  EXPECT_TRUE(next.ok) << label << " " << block_id << ": next append code "
                       << static_cast<int>(next.code);
}

// The live store right after one change, before any restart: a change
// answered ok is served; one answered with an error is not, its block (and
// only it) answering IO_ERROR until the store settles it. A retry of what
// the store was left settles everything, the live journal then agrees with
// the bytes, and the next append (`tail`: for a failed append, its retry)
// lands on what is served, exactly once. Returns what the block holds
// after that append, which a restart must keep.
inline Bytes expect_live_store(BlockStore& store, const std::string& data_dir,
                               const std::string& block_id, bool answered_ok, const Bytes& before,
                               const Bytes& after, const Bytes& tail,
                               const CommitOptions& next_options, const std::string& label) {
  const Bytes& served = answered_ok ? after : before;
  ReadResult live = store.do_read(block_id);
  if (!answered_ok && !live.ok) {
    EXPECT_EQ(live.code, ErrorCode::IO_ERROR) << label;
    EXPECT_EQ(store.recovery_status()["unsettled_blocks"], 1) << label;
  } else {
    EXPECT_TRUE(live.ok) << label << " live read code " << static_cast<int>(live.code);
    EXPECT_EQ(live.data, served) << label << ": the live store serves the wrong body";
  }
  EXPECT_FALSE(store.retry_recovery()) << label << ": the retry left something";
  live = store.do_read(block_id);
  EXPECT_TRUE(live.ok) << label;
  EXPECT_EQ(live.data, served) << label << ": the settled store serves the wrong body";
  EXPECT_EQ(store.recovery_status()["unsettled_blocks"], 0) << label;
  expect_settled_journal(data_dir, label + " live");

  AppendResult next = store.do_append(block_id, tail, next_options);
  EXPECT_TRUE(next.ok) << label << ": next append code " << static_cast<int>(next.code);
  ReadResult grown = store.do_read(block_id);
  EXPECT_TRUE(grown.ok) << label;
  if (next_options.consistency_mode.empty()) {
    Bytes expected = served;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(grown.data, expected) << label << ": the next append did not land on what is served";
  } else {
    EXPECT_EQ(grown.data.size(), served.size() + tail.size()) << label;
  }
  return grown.data;
}

}  // namespace qel::storage::test
