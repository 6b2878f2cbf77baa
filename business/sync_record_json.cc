/*
 * Maps a block's state and a commit record to flat JSON objects by copying chosen fields under
 * fixed keys. The block form turns each empty hash into null, while the commit form does so for
 * the base head hash alone, so a reader cannot treat empty values alike in both.
 */
#include "business/sync_record_json.h"

#include "storage/record_json.h"

namespace qel::business {

// Both arms are spelled as JSON values so that the conditional has a single type.
nlohmann::json null_when_empty(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// The id comes from the argument and not from the record, so the reply names the requested block
// even when "exists" is false.
nlohmann::json sync_block_info_json(const storage::BlockInfo& info, const std::string& block_id) {
  // The list becomes an object because every element is a pair that starts with a string; one
  // element of another shape would turn the whole result into an array.
  return {{"block_id", block_id},
          {"exists", info.exists},
          {"consistency_mode", info.consistency_mode},
          {"head_hash", null_when_empty(info.head_hash)},
          {"content_hash", null_when_empty(info.content_hash)},
          {"state_hash", null_when_empty(info.state_hash)},
          {"physical_body_hash", null_when_empty(info.physical_body_hash)},
          {"merkle_root", null_when_empty(info.merkle_root)},
          {"entry_set_root", null_when_empty(info.entry_set_root)},
          {"entries_count", info.entries_count},
          {"size", info.size_bytes},
          {"generation", info.generation},
          {"updated_at_us", info.updated_at_us},
          {"sync_status", info.sync_status},
          {"last_commit_id", null_when_empty(info.last_commit_id)},
          {"origin_node_id", info.origin_node_id}};
}

nlohmann::json sync_commit_info_json(const storage::CommitInfo& commit) {
  nlohmann::json object = {{"commit_id", commit.commit_id},
                           {"block_id", commit.block_id},
                           {"op", commit.op},
                           {"consistency_mode", commit.consistency_mode},
                           {"base_head_hash", null_when_empty(commit.base_head_hash)},
                           {"base_size", commit.base_size},
                           {"new_head_hash", commit.new_head_hash},
                           {"content_hash", commit.content_hash},
                           {"state_hash", commit.state_hash},
                           {"physical_body_hash", commit.physical_body_hash},
                           {"new_size", commit.new_size},
                           {"body_hash", commit.body_hash},
                           {"merkle_root", commit.merkle_root},
                           {"entry_set_root", commit.entry_set_root},
                           {"entries_count", commit.entries_count},
                           {"generation", commit.generation},
                           {"origin_node_id", commit.origin_node_id},
                           {"created_at_us", commit.created_at_us},
                           {"lease_epoch", commit.lease_epoch},
                           {"fencing_token", commit.fencing_token},
                           {"replication_policy", commit.replication_policy},
                           {"payload_ref", commit.payload_ref},
                           {"status", commit.status},
                           {"duplicate", commit.duplicate}};
  // Without an entry the key is absent, not null, so a reader has to test for its presence.
  if (commit.mergeable_entry) {
    object["mergeable_entry"] = storage::append_entry_to_json(*commit.mergeable_entry);
  }
  return object;
}

}  // namespace qel::business
