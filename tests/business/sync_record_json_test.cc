// The block and commit objects sync replies carry: every key, and which
// empty values become null.

#include "business/sync_record_json.h"

#include <gtest/gtest.h>

namespace qel::business {
namespace {

using nlohmann::json;

// Serves as head hash, base hash and commit id, and the last test splices it into a raw JSON
// literal, so its text must need no JSON escaping.
const std::string kHash(64, 'a');

// Comparing the whole object pins the key set as well as the values: a key added, renamed or
// dropped fails here. Empty hashes and an empty last_commit_id turn into null, while the empty
// modes and origin_node_id stay "".
TEST(SyncBlockInfoJson, MissingBlockHasNullHashesAndZeroCounters) {
  storage::BlockInfo info;
  info.consistency_mode = "";
  info.sync_status = "";
  EXPECT_EQ(sync_block_info_json(info, "00112233aabbccdd"), json::parse(R"({
    "block_id":"00112233aabbccdd","exists":false,"consistency_mode":"",
    "head_hash":null,"content_hash":null,"state_hash":null,"physical_body_hash":null,
    "merkle_root":null,"entry_set_root":null,"entries_count":0,"size":0,"generation":0,
    "updated_at_us":0,"sync_status":"","last_commit_id":null,"origin_node_id":""})"));
}

TEST(SyncBlockInfoJson, SetValuesAreStringsAndEmptyOnesNull) {
  storage::BlockInfo info;
  info.exists = true;
  info.head_hash = kHash;
  info.content_hash = "c";
  info.state_hash = "s";
  info.physical_body_hash = "p";
  info.entries_count = 2;
  info.size_bytes = 11;
  info.generation = 3;
  info.updated_at_us = 1700000000000000;
  info.sync_status = "conflict";
  info.last_commit_id = "lc";
  info.origin_node_id = "node-a";
  // Set to true so that the key's absence below shows it is left out by design and not merely
  // because it was false.
  info.meta_chain_sealed = true;
  const json object = sync_block_info_json(info, "00112233aabbccdd");
  // The same 16 keys as the literal in the test above: filling fields in changes values, not the
  // shape.
  EXPECT_EQ(object.size(), 16u);
  EXPECT_EQ(object["head_hash"], kHash);
  // merkle_root was left unset, so it is null even on a block that exists and has other hashes.
  EXPECT_EQ(object["merkle_root"], nullptr);
  EXPECT_EQ(object["size"], 11);
  EXPECT_FALSE(object.contains("size_bytes"));
  EXPECT_FALSE(object.contains("meta_chain_sealed"));
  EXPECT_EQ(object["last_commit_id"], "lc");
  EXPECT_EQ(object["sync_status"], "conflict");
}

// The three fields that must stay out of the reply (client_microtimestamp, billing_nonce_id,
// outbox_required) get non-default values here; otherwise their absence would prove little.
storage::CommitInfo commit_with(const std::string& base_head_hash) {
  storage::CommitInfo commit;
  commit.commit_id = kHash;
  commit.block_id = "00112233aabbccdd";
  commit.op = "write";
  commit.base_head_hash = base_head_hash;
  commit.base_size = 4;
  commit.new_size = 9;
  commit.generation = 2;
  commit.origin_node_id = "node-a";
  commit.created_at_us = 5;
  commit.client_microtimestamp = 6;
  commit.billing_nonce_id = "billing";
  commit.outbox_required = true;
  commit.status = "applied_local";
  return commit;
}

TEST(SyncCommitInfoJson, OnlyAnEmptyBaseBecomesNullAndPrivateFieldsStayOut) {
  const struct {
    std::string base;
    json expected_base;
  } cases[] = {{"", nullptr}, {kHash, kHash}};
  for (const auto& c : cases) {
    const json object = sync_commit_info_json(commit_with(c.base));
    // 24 keys without a mergeable entry; the next test expects 25 with one.
    EXPECT_EQ(object.size(), 24u);
    EXPECT_EQ(object["base_head_hash"], c.expected_base);
    // new_head_hash and fencing_token were not set by commit_with and stay "", unlike an empty
    // base_head_hash, which becomes null.
    EXPECT_EQ(object["new_head_hash"], "");
    EXPECT_EQ(object["fencing_token"], "");
    EXPECT_EQ(object["status"], "applied_local");
    EXPECT_EQ(object["duplicate"], false);
    for (const char* key : {"client_microtimestamp", "billing_nonce_id", "outbox_required",
                            "meta_chain_sealed", "mergeable_entry"}) {
      EXPECT_FALSE(object.contains(key)) << key;
    }
  }
}

TEST(SyncCommitInfoJson, MergeableEntryAndDuplicateFlagAreCarried) {
  storage::CommitInfo commit = commit_with("");
  commit.duplicate = true;
  storage::AppendEntry entry;
  entry.entry_hash = "e";
  entry.payload_hash = "p";
  entry.size_bytes = 3;
  entry.origin_hlc = 7;
  entry.client_microtimestamp = 8;
  entry.origin_node_id = "node-a";
  entry.commit_id = kHash;
  entry.offset = 12;
  commit.mergeable_entry = entry;
  const json object = sync_commit_info_json(commit);
  EXPECT_EQ(object.size(), 25u);
  EXPECT_EQ(object["duplicate"], true);
  // The entry keeps its own client_microtimestamp although the commit's is withheld, and parents,
  // not filled above, is an empty array instead of null.
  EXPECT_EQ(object["mergeable_entry"], json::parse(R"({
    "entry_hash":"e","payload_hash":"p","size_bytes":3,"parents":[],"origin_hlc":7,
    "client_microtimestamp":8,"origin_node_id":"node-a","commit_id":")" + kHash + R"(",
    "offset":12})"));
}

}  // namespace
}  // namespace qel::business
