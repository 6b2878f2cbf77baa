#pragma once

// The per-append values a client sends to both append paths (a stream's
// request, a batch's block entry) and the store options built from them.
// The records of both paths name these members alike, so one reader and one
// builder serve both. Pure; any thread.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "business/append_entries_request.h"
#include "protocol/json_fields.h"
#include "storage/storage_records.h"

namespace qel::business {

// Reads "base_head_hash" ("null" counts as empty), "consistency_mode"
// ("mergeable" becomes "mergeable_append", other texts kept),
// "client_microtimestamp", "lease_epoch", "fencing_token",
// "replication_policy" and the two meta-chain flags (only a JSON true sets
// one) into `target`. A value of another JSON type reads as absent.
template <typename Target>
void read_append_commit_fields(const nlohmann::json& source, Target& target) {
  using protocol::json_value_string;
  using protocol::json_value_uint;
  target.base_head_hash = json_value_string(source, "base_head_hash", "");
  if (target.base_head_hash == "null") target.base_head_hash.clear();
  target.consistency_mode = json_value_string(source, "consistency_mode", storage::kLinearMode);
  if (target.consistency_mode == "mergeable") target.consistency_mode = storage::kMergeableMode;
  target.client_microtimestamp = json_value_uint(source, "client_microtimestamp").value_or(0);
  target.lease_epoch = json_value_uint(source, "lease_epoch").value_or(0);
  target.fencing_token = json_value_string(source, "fencing_token", "");
  target.replication_policy = json_value_string(source, "replication_policy", "strict");
  auto json_true = [&source](const char* key) {
    if (!source.is_object()) return false;
    auto member = source.find(key);
    return member != source.end() && member->is_boolean() && member->get<bool>();
  };
  target.meta_chain_link = json_true("meta_chain_link");
  target.legacy_meta_rollover = json_true("legacy_meta_rollover");
}

// The store's options for one append: always an expected size (the
// compare-and-swap value), no billing nonce, and the meta-chain reserve as
// size limit with legacy_meta_rollover (0 lets the store apply its own).
template <typename Source>
storage::CommitOptions append_commit_options(const Source& source, std::uint64_t expected_size,
                                             const std::string& origin_node_id,
                                             std::uint64_t max_block_bytes) {
  storage::CommitOptions options;
  options.op = "append";
  options.consistency_mode = source.consistency_mode;
  options.has_expected_size = true;
  options.expected_size = expected_size;
  options.base_head_hash = source.base_head_hash;
  options.origin_node_id = origin_node_id;
  options.client_microtimestamp = source.client_microtimestamp;
  options.lease_epoch = source.lease_epoch;
  options.fencing_token = source.fencing_token;
  options.billing_nonce_id.clear();
  options.replication_policy = source.replication_policy;
  options.meta_chain_link = source.meta_chain_link;
  options.size_limit =
      source.legacy_meta_rollover ? append_size_limit(max_block_bytes, true) : 0;
  return options;
}

}  // namespace qel::business
