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

// `root` may not exist yet (nothing was ever written).
inline void expect_no_temporaries(const std::filesystem::path& root, const std::string& label) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
        << label << " " << entry.path();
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

}  // namespace qel::storage::test
