/*
 * Runs one append to a block, from its id to the result. run resolves the path, takes the block's
 * mutex, loads the state and lets check refuse the request or complete it with the effective mode,
 * the normalised base hash and the link flag. A linear append then tries the enabled fast paths in
 * turn; what they decline, and every mergeable append, goes to rebuild, which makes the new body
 * in memory. The mutex is held until the result is built, so that the commit extends the same
 * state that was checked.
 */
#include "storage/block_append.h"

#include <algorithm>

#include "storage/append_fast_path.h"
#include "storage/block_layout.h"
#include "storage/commit_journal.h"
#include "storage/sync_records.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/lease_fence.h"
#include "storage/mergeable_entries.h"

namespace qel::storage {
namespace {

// The entry a mergeable append adds: it follows every entry the block holds.
AppendEntry new_mergeable_entry(const AppendRequest& request,
                                const CommitInfo& commit) {
  AppendEntry entry;
  entry.payload_hash = commit.body_hash;
  entry.size_bytes = request.bytes->size();
  for (const auto& existing : request.current.append_entries) {
    if (!existing.entry_hash.empty()) entry.parents.push_back(existing.entry_hash);
  }
  // unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b. The
  // entry hash then does not depend on the order in which the entries are stored.
  std::sort(entry.parents.begin(), entry.parents.end());
  entry.parents.erase(std::unique(entry.parents.begin(), entry.parents.end()),
                      entry.parents.end());
  entry.origin_hlc = commit.created_at_us;
  entry.client_microtimestamp = commit.client_microtimestamp;
  entry.origin_node_id = commit.origin_node_id;
  // Computed last, from the fields set above. The commit id is not among its inputs, as it is not
  // known yet.
  entry.entry_hash = append_entry_hash(request.block_id, entry.payload_hash,
                                       entry.parents, entry.origin_hlc,
                                       entry.client_microtimestamp,
                                       entry.origin_node_id);
  return entry;
}

// Must run before the commit id is computed, because the id covers these fields. The state hash is
// left out: it depends on the id and is copied afterwards.
void copy_new_body_fields(const BlockManifest& manifest, CommitInfo& commit) {
  commit.new_head_hash = manifest.head_hash;
  commit.new_size = manifest.size_bytes;
  commit.physical_body_hash = manifest.physical_body_hash;
  commit.content_hash = manifest.content_hash;
  commit.merkle_root = manifest.merkle_root;
  commit.entry_set_root = manifest.entry_set_root;
  commit.entries_count = manifest.entries_count;
}

}  // namespace

AppendResult BlockAppend::run(const std::string& block_id, const Bytes& bytes,
                              CommitOptions options) const {
  AppendRequest request;
  request.store = &store_;
  request.block_id = block_id;
  request.body_path = block_body_path(store_.settings().blocks_dir, block_id);
  if (request.body_path.empty()) {
    return AppendRequest::failure(ErrorCode::BLOCK_ID_INVALID);
  }
  request.bytes = &bytes;
  request.options = std::move(options);

  auto mutex = store_.block_mutex(block_id);
  std::lock_guard<std::mutex> lock(*mutex);
  std::optional<BlockManifest> recorded;
  std::optional<BlockManifest> current =
      store_.load_state_to_change(block_id, request.body_path, &recorded);
  // A recorded manifest, when there is one, lets the refusal still carry the block's state.
  if (!current) {
    return recorded ? AppendRequest::refusal(ErrorCode::IO_ERROR, *recorded)
                    : AppendRequest::failure(ErrorCode::IO_ERROR);
  }
  request.current = std::move(*current);
  if (auto refused = check(request)) return std::move(*refused);

  // Hashing and the time stamp wait until check has passed, so a refused append costs neither.
  request.body_hash = sha3_256_hex(bytes);
  request.created_at_us = now_us_();

  const bool linear = request.mode == kLinearMode;
  AppendFastPath fast(store_, request);
  // Only nullopt falls through to the next way; a result, even a failed one, ends the append. With
  // both switches on the order is in place, temporary copy, rebuild.
  if (linear && store_.settings().true_append_fast_path) {
    if (auto done = fast.in_place()) return std::move(*done);
  }
  if (linear && store_.settings().append_fast_path) {
    if (auto done = fast.temp_copy()) return std::move(*done);
  }
  return rebuild(request);
}

std::optional<AppendResult> BlockAppend::check(AppendRequest& request) const {
  const BlockManifest& m = request.current;
  const CommitOptions& options = request.options;
  const std::uint64_t n = request.bytes->size();
  // The order of the tests decides which code a request with several faults gets: a sealed block
  // is reported before a stale lease, and a stale lease before a size conflict.
  if (m.meta_chain_sealed) {
    return AppendRequest::refusal(ErrorCode::META_CHAIN_PARENT_SEALED, m);
  }
  if (nlohmann::json fenced = lease_fence_refusal(m.lease_epoch, options.lease_epoch);
      !fenced.is_null()) {
    AppendResult refused = AppendRequest::refusal(ErrorCode::FENCING_TOKEN_EXPIRED, m);
    refused.refusal_details = std::move(fenced);
    return refused;
  }

  // Both the block's zone and the bytes themselves must match; the caller's own flag is not used
  // here, only compared below.
  request.meta_chain_link =
      is_meta_zone_block(request.block_id) &&
      is_meta_chain_link(request.bytes->data(), request.bytes->size());
  if (request.meta_chain_link) {
    // A link needs an expected size and linear mode, so on a linear block it either lands at the
    // offset the caller named or is refused as a conflict.
    if (!options.has_expected_size ||
        normalize_consistency_mode(options.consistency_mode) != kLinearMode) {
      return AppendRequest::failure(ErrorCode::INVALID_PAYLOAD);
    }
  } else if (options.meta_chain_link) {
    return AppendRequest::failure(ErrorCode::INVALID_PAYLOAD);
  }

  // An existing block keeps its own mode whatever the request asks.
  request.mode = m.exists ? m.consistency_mode
                          : normalize_consistency_mode(options.consistency_mode);
  const bool linear = request.mode == kLinearMode;
  // Mergeable blocks skip this and the head test below: their new entry takes whatever entries the
  // block holds as its parents.
  if (linear && options.has_expected_size && options.expected_size != m.size_bytes) {
    return AppendRequest::refusal(ErrorCode::CONFLICT, m);
  }
  request.options.base_head_hash = null_text_to_empty(options.base_head_hash);
  // An empty base hash sets no condition on the head.
  if (linear && !request.options.base_head_hash.empty() &&
      request.options.base_head_hash != m.head_hash) {
    return AppendRequest::refusal(ErrorCode::CONFLICT, m);
  }

  std::uint64_t limit = store_.settings().max_block_bytes;
  if (request.meta_chain_link && options.size_limit > store_.settings().max_block_bytes) {
    if (m.size_bytes > store_.settings().max_block_bytes) {
      return AppendRequest::refusal(ErrorCode::NO_SPACE, m);
    }
    // With a maximum of 10000 and a size_limit of 20000, a link may fill the block up to 14096. A
    // block already past 10000 was refused just above, so links cannot pile up in the extra room.
    limit = std::min(store_.settings().max_block_bytes + 4096, options.size_limit);
  }
  // The first test keeps the unsigned subtraction from wrapping. With limit 100 and size 90, 10
  // bytes pass and 11 are refused; with size 120 the difference would become a huge number.
  if (m.size_bytes > limit || n > limit - m.size_bytes) {
    return AppendRequest::refusal(ErrorCode::NO_SPACE, m);
  }
  return std::nullopt;
}

AppendResult BlockAppend::rebuild(const AppendRequest& request) const {
  const BlockManifest& m = request.current;
  Bytes body;
  if (m.exists) {
    FileRead stored = read_whole_file(request.body_path, store_.ops());
    if (!stored.bytes) {
      store_.report_read_failure(request.body_path, stored.error);
      return AppendRequest::refusal(ErrorCode::IO_ERROR, m);
    }
    body = std::move(*stored.bytes);
  }
  // Taken before the new bytes go in: a 100-byte body with 20 appended has base size 100, which is
  // also the reported offset.
  const std::uint64_t base_size = body.size();
  const bool linear = request.mode == kLinearMode;
  if (linear) body.insert(body.end(), request.bytes->begin(), request.bytes->end());

  CommitInfo commit = request.base_commit(base_size);
  BlockManifest next = AppendRequest::base_manifest(commit);
  std::string new_entry_hash;
  if (linear) {
    recompute_linear_hashes(next, body);
  } else {
    AppendEntry entry = new_mergeable_entry(request, commit);
    // Kept apart because the entry is moved into the commit before the loop below looks for its
    // hash.
    new_entry_hash = entry.entry_hash;
    std::vector<AppendEntry> entries = m.append_entries;
    const bool known = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return e.entry_hash == entry.entry_hash;
    });
    if (!known) entries.push_back(entry);
    if (!rebuild_mergeable_body(body, entries, entry, *request.bytes, body,
                                next.append_entries)) {
      return AppendRequest::failure(ErrorCode::BAD_ENTRY_HASH);
    }
    // A first pass, with the commit id not yet set in the new entry, gives the hashes that the id
    // is computed from.
    recompute_mergeable_hashes(next, body);
    commit.mergeable_entry = std::move(entry);
  }
  copy_new_body_fields(next, commit);

  // The state hash covers the commit id, which covers everything else.
  commit.commit_id = compute_commit_id(commit);
  next.last_commit_id = commit.commit_id;
  if (linear) {
    reseal_linear_state(next);
  } else {
    for (auto& stored : next.append_entries) {
      if (stored.entry_hash != new_entry_hash) continue;
      stored.commit_id = commit.commit_id;
      commit.mergeable_entry = stored;
    }
    // The new entry has just gained its commit id, so the hashes are made again over the final
    // entry list.
    recompute_mergeable_hashes(next, body);
  }
  // These values may have changed once the commit id was set, so the commit takes them again; the
  // id itself is not recomputed.
  commit.state_hash = next.state_hash;
  commit.physical_body_hash = next.physical_body_hash;
  commit.new_head_hash = next.head_hash;
  commit.merkle_root = next.merkle_root;

  const std::optional<bool> duplicate = request.is_duplicate(commit);
  if (!duplicate) return AppendRequest::refusal(ErrorCode::IO_ERROR, m);
  if (*duplicate) {
    // The payload chunk is stored for a duplicate too, and success is reported only if that works.
    if (!store_payload_chunk(store_.settings().data_dir, commit.body_hash, *request.bytes,
                             commit.payload_ref, store_.ops())) {
      return AppendRequest::refusal(ErrorCode::IO_ERROR, m);
    }
    return request.duplicate(std::move(commit), base_size);
  }
  CommitFiles files;
  files.data_dir = store_.settings().data_dir;
  files.body_path = request.body_path;
  files.chunk_bytes = request.bytes;
  // Points at the local body, which must stay alive and unchanged until commit_change returns.
  files.body_bytes = &body;
  const CommitEnd end = commit_change(files, commit, next, store_.group_commit(), store_.ops());
  if (!store_.after_commit(end, commit)) {
    return failed_change(end, commit, AppendRequest::refusal(ErrorCode::IO_ERROR, m));
  }
  return request.finish(std::move(commit), std::move(next), base_size);
}

}  // namespace qel::storage
