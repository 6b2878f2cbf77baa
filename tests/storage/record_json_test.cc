/*
 * Pins how block manifests, commits and append entries are written to JSON and read back, along
 * with the small helpers that normalise their fields. The round-trip tests fill a record with
 * distinctive values, send it through writer and reader, and compare it whole. The reader tests
 * pass hand-built objects and check what each missing, empty or wrongly typed value turns into.
 * The tests share only sample_manifest, which builds a new record on each call, so they may run in
 * any order.
 */
#include "storage/record_json.h"

#include <gtest/gtest.h>

namespace qel::storage {
namespace {

// Matching is exact. Different case, a trailing space or an extra letter all give "linear", so an
// unknown mode is not reported as an error here.
TEST(StorageRecordsTest, ConsistencyModeNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"mergeable", "mergeable_append"},
                        {"mergeable_append", "mergeable_append"},
                        {"", "linear"},
                        {"linear", "linear"},
                        {"Mergeable", "linear"},
                        {"MERGEABLE_APPEND", "linear"},
                        {"mergeable ", "linear"},
                        {"mergeable_appendx", "linear"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_consistency_mode(c.in), c.out) << c.in;
}

TEST(StorageRecordsTest, NullTextBecomesEmptyOnlyWhenExact) {
  EXPECT_EQ(null_text_to_empty("null"), "");
  for (const char* kept : {"NULL", " null", "nul", "", "nulls"}) {
    EXPECT_EQ(null_text_to_empty(kept), kept);
  }
}

// A WriteResult starts as a failure with INTERNAL_ERROR, so a path that returns it unfilled does
// not report success.
TEST(StorageRecordsTest, FreshRecordsHoldTheirDefaults) {
  CommitInfo c;
  EXPECT_EQ(c.consistency_mode, "linear");
  EXPECT_EQ(c.replication_policy, "strict");
  EXPECT_EQ(c.status, "committed");
  EXPECT_FALSE(c.outbox_required || c.duplicate || c.meta_chain_sealed);
  EXPECT_FALSE(c.mergeable_entry);
  WriteResult w;
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.code, ErrorCode::INTERNAL_ERROR);
  EXPECT_EQ(w.manifest.sync_status, "ok");
}

TEST(StorageRecordsTest, FillCurrentStateCopiesTheManifest) {
  BlockManifest m;
  m.head_hash = "h";
  m.size_bytes = 7;
  m.generation = 3;
  AppendResult r;
  fill_current_state(r, m);
  EXPECT_EQ(r.current_head_hash, "h");
  EXPECT_EQ(r.current_size, 7u);
  EXPECT_EQ(r.current_generation, 3u);
  EXPECT_EQ(r.manifest, m);
}

// physical_body_hash must differ from head_hash, because the reader falls back to head_hash. With
// equal values a round trip would still pass after losing the key.
BlockManifest sample_manifest() {
  BlockManifest m;
  m.exists = true;
  m.block_id = "0123456789abcdef";
  m.head_hash = "h";
  m.content_hash = "c";
  m.state_hash = "s";
  m.physical_body_hash = "p";
  m.merkle_root = "c";
  m.size_bytes = 10;
  m.generation = 2;
  m.updated_at_us = 5;
  m.origin_node_id = "local";
  m.sync_status = "dirty";
  m.last_commit_id = "cid";
  return m;
}

TEST(RecordJsonTest, ManifestWritesEighteenSortedKeysAndRoundTrips) {
  BlockManifest m = sample_manifest();
  json j = manifest_to_json(m);
  EXPECT_EQ(j.size(), 18u);
  // Object keys are kept sorted, so the first and last key pin both ends of the order.
  EXPECT_EQ(j.begin().key(), "block_id");
  EXPECT_EQ((--j.end()).key(), "updated_at_us");
  EXPECT_EQ(j["sync_profile"], "storage-sync-v1");
  EXPECT_FALSE(j.contains("last_sync_error"));
  // Going through dumped text also checks that the values survive serialisation, not just the
  // in-memory object.
  auto back = manifest_from_json(json::parse(j.dump()), "");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(RecordJsonTest, MergeableManifestRoundTripsWithEntries) {
  BlockManifest m = sample_manifest();
  m.consistency_mode = kMergeableMode;
  AppendEntry e;
  e.entry_hash = "e";
  // Parents must be sorted and distinct here: the reader would return {"b", "a"} as {"a", "b"} and
  // the comparison would fail.
  e.parents = {"a", "b"};
  m.append_entries = {e, e};
  // The count must equal the length of append_entries, since the reader counts the array: a 3 here
  // would come back as 2.
  m.entries_count = 2;
  m.entry_count = 2;
  m.last_sync_at_us = 9;
  m.last_sync_error = "MANIFEST_BODY_MISMATCH";
  auto back = manifest_from_json(manifest_to_json(m), "");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// A wrongly typed number does not refuse the manifest. Negative, fractional, text and boolean
// values read as 0, while a bad entry_count becomes absent. The second argument supplies the block
// id the object lacks.
TEST(RecordJsonTest, ManifestReaderToleratesOddValues) {
  json j = {{"consistency_mode", "mergeable"}, {"head_hash", "null"},
            {"size_bytes", -4},                {"generation", 1.5},
            {"updated_at_us", "12"},           {"lease_epoch", true},
            {"entry_count", -3},               {"content_hash", "c"}};
  auto m = manifest_from_json(j, "00000000000000aa");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->exists);
  EXPECT_EQ(m->block_id, "00000000000000aa");
  EXPECT_EQ(m->consistency_mode, "mergeable_append");
  EXPECT_EQ(m->head_hash, "");
  EXPECT_EQ(m->merkle_root, "c");  // falls back to the content hash
  EXPECT_EQ(m->size_bytes, 0u);
  EXPECT_EQ(m->generation, 0u);
  EXPECT_EQ(m->updated_at_us, 0u);
  EXPECT_EQ(m->lease_epoch, 0u);
  EXPECT_FALSE(m->entry_count);
  EXPECT_EQ(m->sync_status, "ok");

  // The largest 64-bit value must come back exactly; a detour through a signed integer or a double
  // would change it.
  EXPECT_EQ(manifest_from_json({{"size_bytes", UINT64_MAX}}, "")->size_bytes, UINT64_MAX);
  EXPECT_EQ(manifest_from_json({{"consistency_mode", "Linear"}}, "")->consistency_mode, "linear");
  EXPECT_EQ(manifest_from_json({{"head_hash", "h"}}, "")->physical_body_hash, "h");
}

// An entries_count of 0 gives way to entry_count (0 and 5 read as 5), while a non-zero one stands
// (7 and 5 stay apart). An append_entries array overrides both: of its three elements the number 3
// is no object, so 9 becomes 2.
TEST(RecordJsonTest, EntryCountsReconcile) {
  EXPECT_EQ(manifest_from_json({{"entries_count", 0}, {"entry_count", 5}}, "")->entries_count, 5u);
  auto m = manifest_from_json({{"entries_count", 7}, {"entry_count", 5}}, "");
  EXPECT_EQ(m->entries_count, 7u);
  EXPECT_EQ(*m->entry_count, 5u);
  json entries = json::array({json::object(), 3, json::object()});
  EXPECT_EQ(manifest_from_json({{"entries_count", 9}, {"append_entries", entries}}, "")
                ->entries_count,
            2u);
}

TEST(RecordJsonTest, ParentsAreSortedDistinctStrings) {
  AppendEntry e = append_entry_from_json({{"parents", json::array({"b", "b", "a", 4})}});
  EXPECT_EQ(e.parents, (std::vector<std::string>{"a", "b"}));
}

// Unlike the numeric fields, a seal flag that is present but not a boolean refuses the whole
// record, null included. A damaged flag is therefore not read as unsealed.
TEST(RecordJsonTest, MalformedSealFlagIsRefusedByBothReaders) {
  for (json bad : {json("true"), json(nullptr), json(1)}) {
    EXPECT_FALSE(manifest_from_json({{"meta_chain_sealed", bad}}, ""));
    EXPECT_FALSE(commit_from_json({{"meta_chain_sealed", bad}}));
  }
  EXPECT_FALSE(manifest_from_json(json::array(), ""));
  EXPECT_FALSE(commit_from_json("text"));
}

// The listing shows empty hashes, and an empty last_sync_error, as null, while the stored manifest
// keeps an empty head_hash as "". An empty origin_node_id stays "" in the listing too.
TEST(RecordJsonTest, ListingWritesNullForEmptyHashes) {
  BlockManifest m;
  m.block_id = "0123456789abcdef";
  json listing = manifest_listing_json(m);
  EXPECT_EQ(listing.size(), 18u);
  for (const char* key : {"content_hash", "entry_set_root", "head_hash", "last_commit_id",
                          "last_sync_error", "merkle_root", "physical_body_hash", "state_hash"}) {
    EXPECT_TRUE(listing[key].is_null()) << key;
  }
  EXPECT_EQ(listing["origin_node_id"], "");
  EXPECT_EQ(manifest_to_json(m)["head_hash"], "");
}

TEST(RecordJsonTest, CommitRecordConditionalKeys) {
  CommitInfo c;
  c.commit_id = "x";
  json j = commit_to_json(c);
  EXPECT_TRUE(j["base_head_hash"].is_null());
  EXPECT_FALSE(j.contains("billing_nonce_id"));
  EXPECT_FALSE(j.contains("mergeable"));
  EXPECT_FALSE(j.contains("mergeable_entry"));
  EXPECT_FALSE(j.contains("duplicate"));
  EXPECT_EQ(j["protocol"], "v3");

  c.consistency_mode = kMergeableMode;
  EXPECT_FALSE(commit_to_json(c).contains("mergeable"));  // empty entry-set root
  c.entry_set_root = "r";
  c.entries_count = 3;
  c.billing_nonce_id = "n";
  // A default entry is enough: whether the optional is set decides if the key is written, not what
  // the entry holds.
  c.mergeable_entry = AppendEntry{};
  j = commit_to_json(c);
  EXPECT_EQ(j["mergeable"], (json{{"entries_count", 3}, {"entry_set_root", "r"}}));
  EXPECT_EQ(j["billing_nonce_id"], "n");
  EXPECT_TRUE(j["mergeable_entry"].is_object());
}

TEST(RecordJsonTest, CommitRoundTripsAndReaderFallsBack) {
  CommitInfo c;
  c.commit_id = "id";
  c.block_id = "0123456789abcdef";
  c.op = "append";
  c.base_head_hash = "b";
  c.new_head_hash = "n";
  c.merkle_root = "m";
  c.created_at_us = 11;
  // This differs from created_at_us, the reader's fallback, so losing the key would show as 11
  // instead of 12.
  c.client_microtimestamp = 12;
  c.status = "staged_local";
  c.outbox_required = true;
  c.mergeable_entry = AppendEntry{};
  c.mergeable_entry->entry_hash = "e";
  auto back = commit_from_json(json::parse(commit_to_json(c).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // Empty text counts as missing: status becomes "committed" and merkle_root takes new_head_hash.
  // The text "true" leaves outbox_required false without refusing the commit, unlike the seal
  // flag.
  auto sparse = commit_from_json({{"status", ""},
                                  {"new_head_hash", "n"},
                                  {"merkle_root", ""},
                                  {"base_head_hash", "null"},
                                  {"outbox_required", "true"},
                                  {"created_at_us", 5}});
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->status, "committed");
  EXPECT_EQ(sparse->merkle_root, "n");
  EXPECT_EQ(sparse->base_head_hash, "");
  EXPECT_FALSE(sparse->outbox_required);
  EXPECT_EQ(sparse->replication_policy, "strict");
  EXPECT_EQ(sparse->client_microtimestamp, 5u);
}

// Nothing is converted between types: 1.0 is not an integer, false is not 0, and the number 3 does
// not equal the text "3". A value that does not fit yields the caller's default, here 9.
TEST(RecordJsonTest, FieldReaders) {
  json j = {{"s", "v"}, {"n", 3}, {"neg", -1}, {"f", 1.0}, {"b", false}};
  EXPECT_EQ(json_string_field(j, "s"), "v");
  EXPECT_EQ(json_string_field(j, "n"), "");
  EXPECT_EQ(json_string_field(json::array(), "s"), "");
  EXPECT_EQ(json_u64_field(j, "n", 9), 3u);
  for (const char* key : {"neg", "f", "b", "s", "missing"}) {
    EXPECT_EQ(json_u64_field(j, key, 9), 9u) << key;
  }
  EXPECT_TRUE(json_string_field_equals(j, "s", "v"));
  EXPECT_FALSE(json_string_field_equals(j, "s", "V"));
  EXPECT_FALSE(json_string_field_equals(j, "n", "3"));
}

}  // namespace
}  // namespace qel::storage
