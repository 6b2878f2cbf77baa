/*
 * Supplies the parts of an append that do not depend on how the body is written. A caller starts
 * its commit with base_commit, adds the hashes and the new size, computes the commit id and may
 * then ask is_duplicate. It ends with finish once the commit has completed, or with duplicate,
 * refusal or failure, which leave the store's cache and inventory alone.
 */
#include "storage/append_request.h"

#include "storage/lease_fence.h"
#include "storage/sync_records.h"

namespace qel::storage {

CommitInfo AppendRequest::base_commit(std::uint64_t base_size) const {
  CommitInfo commit;
  commit.block_id = block_id;
  commit.op = options.op.empty() ? "append" : options.op;
  commit.consistency_mode = mode;
  commit.base_head_hash = current.head_hash;
  commit.base_size = base_size;
  commit.body_hash = body_hash;
  // A block at generation 7 gives a commit of generation 8; the linear state hash covers this
  // number.
  commit.generation = current.generation + 1;
  commit.origin_node_id =
      options.origin_node_id.empty() ? "local" : options.origin_node_id;
  commit.created_at_us = created_at_us;
  // Zero counts as no client time, so the commit then carries its own creation time in both
  // fields.
  commit.client_microtimestamp = options.client_microtimestamp == 0
                                     ? created_at_us
                                     : options.client_microtimestamp;
  // Past the fence (BlockAppend::check): the request's lease, or the
  // block's when it holds none, so that a stale peer commit stays fenced.
  commit.lease_epoch = lease_epoch_after(current.lease_epoch, options.lease_epoch);
  commit.fencing_token = options.fencing_token;
  commit.billing_nonce_id = options.billing_nonce_id;
  commit.replication_policy = options.replication_policy.empty()
                                  ? "strict"
                                  : options.replication_policy;
  commit.meta_chain_sealed = meta_chain_link;
  commit.outbox_required = true;
  return commit;
}

BlockManifest AppendRequest::base_manifest(const CommitInfo& commit) {
  return manifest_base_from_commit(commit);
}

AppendResult AppendRequest::finish(CommitInfo commit, BlockManifest manifest,
                                   std::uint64_t append_offset) const {
  // Both store updates read the manifest or the commit, so they come before the moves below.
  store->cache_manifest(manifest, body_path);
  store->update_inventory_state(commit);
  AppendResult result;
  result.ok = true;
  result.new_size = commit.new_size;
  result.append_offset = append_offset;
  result.commit = std::move(commit);
  result.manifest = std::move(manifest);
  return result;
}

std::optional<bool> AppendRequest::is_duplicate(const CommitInfo& commit) const {
  return commit_already_in_block(store->settings().data_dir, commit, current.head_hash);
}

AppendResult AppendRequest::duplicate(CommitInfo commit,
                                      std::uint64_t append_offset) const {
  AppendResult result;
  result.ok = true;
  // A duplicate writes no body, so size and manifest are those the block already has, not the ones
  // worked out for the commit.
  result.new_size = current.size_bytes;
  result.append_offset = append_offset;
  commit.duplicate = true;
  result.commit = std::move(commit);
  result.manifest = current;
  return result;
}

AppendResult AppendRequest::refusal(ErrorCode code, const BlockManifest& current) {
  AppendResult result;
  result.code = code;
  fill_current_state(result, current);
  result.new_size = current.size_bytes;
  // The offset equals the current size: a refused append on a 100-byte block reports 100 for both.
  result.append_offset = current.size_bytes;
  return result;
}

AppendResult AppendRequest::failure(ErrorCode code) {
  AppendResult result;
  result.code = code;
  return result;
}

}  // namespace qel::storage
