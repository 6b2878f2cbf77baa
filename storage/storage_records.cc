/*
 * Copies block state between the store's records: from a commit into a new manifest, and from a
 * manifest into a block's public info or the current-state part of a result. Two small helpers map
 * mode and placeholder text. Nothing is shared, so the calls need no order.
 */
#include "storage/storage_records.h"

namespace qel::storage {

std::string normalize_consistency_mode(const std::string& mode) {
  if (mode == "mergeable" || mode == kMergeableMode) return kMergeableMode;
  return kLinearMode;
}

std::string null_text_to_empty(std::string text) {
  if (text == "null") return {};
  return text;
}

namespace {

// The two result types have no common base, only the same field names; the template keeps both
// overloads filling the same fields.
template <typename Result>
void fill_state(Result& result, const BlockManifest& manifest) {
  result.current_head_hash = manifest.head_hash;
  result.current_size = manifest.size_bytes;
  result.current_generation = manifest.generation;
  result.state_known = true;
  result.manifest = manifest;
}

}  // namespace

void fill_current_state(WriteResult& result, const BlockManifest& manifest) {
  fill_state(result, manifest);
}

void fill_current_state(AppendResult& result, const BlockManifest& manifest) {
  fill_state(result, manifest);
}

// A commit of generation 7 on a mergeable block gives generation 7 but still mode "linear", size 0
// and empty hashes until the caller sets them.
BlockManifest manifest_base_from_commit(const CommitInfo& commit) {
  BlockManifest manifest;
  manifest.exists = true;
  manifest.block_id = commit.block_id;
  manifest.generation = commit.generation;
  manifest.updated_at_us = commit.created_at_us;
  manifest.origin_node_id = commit.origin_node_id;
  manifest.lease_epoch = commit.lease_epoch;
  manifest.sync_status = "dirty";
  manifest.meta_chain_sealed = commit.meta_chain_sealed;
  return manifest;
}

BlockInfo block_info_from_manifest(const BlockManifest& m) {
  BlockInfo info;
  info.exists = m.exists;
  info.size_bytes = m.size_bytes;
  info.consistency_mode = m.consistency_mode;
  info.head_hash = m.head_hash;
  info.content_hash = m.content_hash;
  info.state_hash = m.state_hash;
  info.physical_body_hash = m.physical_body_hash;
  info.merkle_root = m.merkle_root;
  info.entry_set_root = m.entry_set_root;
  info.entries_count = m.entries_count;
  info.generation = m.generation;
  info.updated_at_us = m.updated_at_us;
  info.sync_status = m.sync_status;
  info.last_commit_id = m.last_commit_id;
  info.origin_node_id = m.origin_node_id;
  info.meta_chain_sealed = m.meta_chain_sealed;
  // Set even when `exists` is false: a missing block is a successful answer.
  info.ok = true;
  return info;
}

}  // namespace qel::storage
