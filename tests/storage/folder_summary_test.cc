/*
 * Checks how a folder prefix and the blocks under it become two hashes and a JSON reply. Most
 * tests build manifests with `block`, turn them into listings through manifest_listing_json, hand
 * those to FolderSummary and compare its hashes with `h` of the exact text spelled out in the
 * test. The data hash covers id, content hash, size, mode and entry count; the state hash covers
 * id, state hash, sync status and last commit, so a change to either text changes the expected
 * hash. The ListingRules tests cover the reading of one listing: its defaults and its sizes cut to
 * 32 bits.
 */
#include "storage/folder_summary.h"

#include <gtest/gtest.h>

#include "storage/content_hash.h"
#include "storage/record_json.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::h;

// Both hashes derive from the id, so the expected texts can be written by hand: id X has content-X
// and state-X. Mode and entry count stay at the manifest's defaults, which the hashed lines show
// as linear and 0.
BlockManifest block(const std::string& id, std::uint64_t size,
                    const std::string& status = "ok",
                    const std::string& last_commit = "c") {
  BlockManifest m;
  m.exists = true;
  m.block_id = id;
  m.size_bytes = size;
  m.content_hash = "content-" + id;
  m.state_hash = "state-" + id;
  m.sync_status = status;
  m.last_commit_id = last_commit;
  return m;
}

struct PrefixCase {
  const char* input;
  const char* normalized;  // "" when refused
};

class FolderPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

// Characters after the second do not matter: abZ9 gives ab. g0 and -1 are refused for their first
// character, "a" for its length.
TEST_P(FolderPrefixTest, LowercasesThenKeepsTwoCharacters) {
  const auto& c = GetParam();
  auto normalized = normalize_folder_prefix(c.input);
  if (std::string(c.normalized).empty()) {
    EXPECT_FALSE(normalized.has_value());
  } else {
    // A wrongly refused prefix turns into "-", which matches no expected value, so the check fails
    // without reading an empty optional.
    EXPECT_EQ(normalized.value_or("-"), c.normalized);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderPrefixTest,
                         ::testing::Values(PrefixCase{"AB", "ab"},
                                           PrefixCase{"abZ9", "ab"},
                                           PrefixCase{"0f", "0f"},
                                           PrefixCase{"a", ""},
                                           PrefixCase{"", ""},
                                           PrefixCase{"g0", ""},
                                           PrefixCase{"-1", ""}));

TEST(FolderSummary, RefusalQuotesThePrefixAsReceived) {
  // The prefix comes back neither lowercased nor cut to two characters. Comparing whole strings
  // works because nlohmann::json dumps object keys in sorted order.
  EXPECT_EQ(FolderSummary::refusal("G0x").dump(),
            R"({"error":"INVALID_PREFIX","prefix":"G0x","status":"error"})");
}

TEST(FolderSummary, EmptyFolderHashesTheFixedTexts) {
  FolderSummary folder("ab", std::vector<nlohmann::json>{});
  // With no blocks the data text gains the word "empty" before the prefix, while the state text is
  // just its header and the prefix.
  EXPECT_EQ(folder.data_hash(), h("qel-storage-folder-data-v1|empty|ab"));
  EXPECT_EQ(folder.state_hash(), h("qel-storage-folder-state-v1|ab"));
  auto reply = folder.take_reply();
  EXPECT_EQ(reply["blocks_count"], 0);
  EXPECT_EQ(reply["bytes_total"], 0);
  EXPECT_EQ(reply["blocks"], nlohmann::json::array());
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["sync_profile"], "storage-sync-v1");
  EXPECT_EQ(reply["prefix"], "ab");
}

TEST(FolderSummary, OneLinePerBlockInIdOrder) {
  BlockManifest second = block("ab00000000000002", 7, "dirty", "");
  second.consistency_mode = "mergeable_append";
  second.entries_count = 2;
  // The blocks are passed with the higher id first, so the expected texts hold only if the summary
  // sorts them. No separator stands between the prefix and the first line, hence "ab" directly
  // followed by "ab00000000000001".
  FolderSummary folder("ab", {manifest_listing_json(second),
                              manifest_listing_json(block("ab00000000000001", 5))});
  EXPECT_EQ(folder.data_hash(),
            h("qel-storage-folder-data-v1|ab"
              "ab00000000000001|content-ab00000000000001|5|linear|0\n"
              "ab00000000000002|content-ab00000000000002|7|mergeable_append|2\n"));
  // An empty last commit id is null in the listing and an empty field here.
  EXPECT_EQ(folder.state_hash(),
            h("qel-storage-folder-state-v1|ab"
              "ab00000000000001|state-ab00000000000001|ok|c\n"
              "ab00000000000002|state-ab00000000000002|dirty|\n"));
  // The reply lists blocks in the same sorted order. Its total is 5 + 7 = 12 bytes, and the one
  // dirty block is the one pending.
  auto reply = folder.take_reply();
  EXPECT_EQ(reply["blocks"][0]["block_id"], "ab00000000000001");
  EXPECT_EQ(reply["bytes_total"], 12);
  EXPECT_EQ(reply["pending"], 1);
}

TEST(FolderSummary, IgnoresFieldsOutsideTheHashes) {
  BlockManifest a = block("ab00000000000001", 5);
  BlockManifest b = a;
  // Neither the update time nor the origin node is part of a hashed line, so two copies of a block
  // that differ only there must give equal hashes.
  b.updated_at_us = 99;
  b.origin_node_id = "elsewhere";
  FolderSummary left("ab", std::vector<nlohmann::json>{manifest_listing_json(a)});
  FolderSummary right("ab", std::vector<nlohmann::json>{manifest_listing_json(b)});
  EXPECT_EQ(left.data_hash(), right.data_hash());
  EXPECT_EQ(left.state_hash(), right.state_hash());
}

TEST(FolderSummary, CountsEachSyncStatusInItsOwnCounter) {
  FolderSummary folder(
      "ab", {manifest_listing_json(block("ab00000000000001", 1, "ok")),
             manifest_listing_json(block("ab00000000000002", 1, "dirty")),
             manifest_listing_json(block("ab00000000000003", 1, "conflict")),
             manifest_listing_json(block("ab00000000000004", 1, "quarantined")),
             manifest_listing_json(block("ab00000000000005", 1, "quarantined"))});
  // The ok block shows up only in the total: 1 dirty + 1 conflict + 2 quarantined + 1 ok = 5.
  EXPECT_EQ(folder.pending(), 1u);
  EXPECT_EQ(folder.conflicts(), 1u);
  EXPECT_EQ(folder.quarantined(), 2u);
  EXPECT_EQ(folder.blocks_count(), 5u);
}

TEST(ListingRules, RowFromManifestEqualsRowFromItsListing) {
  // The size is 2^32 + 7, of which the low 32 bits leave 7. The empty status and empty commit id
  // test that both ways of building a row keep them empty; an empty status must not turn into
  // "ok".
  BlockManifest m = block("ab00000000000001", (std::uint64_t{1} << 32) + 7, "", "");
  m.content_hash.clear();
  m.entries_count = 3;
  const ListingRow direct = listing_row(m);
  const ListingRow via_json = listing_row(manifest_listing_json(m));
  EXPECT_EQ(direct.size_bytes, 7);
  for (const auto* row : {&direct, &via_json}) {
    EXPECT_EQ(row->block_id, m.block_id);
    EXPECT_EQ(row->content_hash, "");
    EXPECT_EQ(row->size_bytes, 7);
    EXPECT_EQ(row->entries_count, 3);
    EXPECT_EQ(row->state_hash, m.state_hash);
    EXPECT_EQ(row->sync_status, "");
    EXPECT_EQ(row->last_commit_id, "");
    EXPECT_EQ(row->consistency_mode, "linear");
  }
}

TEST(ListingRules, DefaultsAndLow32BitSizes) {
  nlohmann::json listing = {{"size_bytes", (std::uint64_t{1} << 31) + 1},
                            {"sync_status", nullptr}};
  // 2^31 + 1 is read as a signed 32-bit number: 2147483649 - 4294967296 = -2147483647. A null
  // status counts as ok and a missing size as 0.
  EXPECT_EQ(listing_size_bytes(listing), -2147483647);
  EXPECT_EQ(listing_sync_status(listing), "ok");
  EXPECT_EQ(listing_size_bytes(nlohmann::json::object()), 0);
  // Id and content hash are missing and leave empty fields, which gives the two bars after the
  // prefix; mode and entry count fall back to linear and 0.
  EXPECT_EQ(compute_folder_data_hash("ab", {listing}),
            h("qel-storage-folder-data-v1|ab||-2147483647|linear|0\n"));
}

}  // namespace
}  // namespace qel::storage
