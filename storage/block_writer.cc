/*
 * Replaces a block's whole body, from a buffer or a staged file, as one journalled commit. Both
 * entry points follow the same path: checks that need no lock, then under the block's mutex the
 * state is loaded, the request is tested against it, and a commit record is built and sealed. A
 * commit the block already holds is answered as a replay; otherwise commit_change gets the files,
 * the commit and the manifest derived from it. The hashes and the size must be in the commit
 * before it is sealed, and the manifest can only be derived after that. Cache and inventory take
 * the new state once after_commit has accepted the end.
 */
#include "storage/wall_clock.h"
#include "storage/block_writer.h"

#include <optional>
#include <system_error>

#include "storage/block_layout.h"
#include "storage/commit_journal.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/lease_fence.h"
#include "storage/sync_records.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

WriteResult failure(ErrorCode code) {
  WriteResult result;
  result.code = code;
  return result;
}

// IO_ERROR for a block whose state could not be read: with the state its
// manifest records when only its body failed, else with none.
WriteResult unreadable_state(const std::optional<BlockManifest>& recorded) {
  WriteResult result = failure(ErrorCode::IO_ERROR);
  if (recorded) fill_current_state(result, *recorded);
  return result;
}

// A replay reports the commit as a duplicate with the block's current
// manifest; a fresh commit its new manifest.
WriteResult success(const CommitInfo& commit, const BlockManifest& manifest, std::uint64_t bytes,
                    bool duplicate = false) {
  WriteResult result;
  result.ok = true;
  result.bytes = bytes;
  result.commit = commit;
  result.commit.duplicate = duplicate;
  result.manifest = manifest;
  return result;
}

}  // namespace

CommitInfo make_write_commit(const std::string& block_id, const BlockManifest& current,
                             const CommitOptions& options, std::uint64_t created_at_us) {
  CommitInfo c;
  c.block_id = block_id;
  // A caller's own op is kept as given; only an empty one becomes a plain full write.
  c.op = options.op.empty() ? "write_full" : options.op;
  c.consistency_mode = kLinearMode;
  // Head and size together name the state this write replaces. Application::linear_body compares
  // both with its own block before it takes the commit.
  c.base_head_hash = current.head_hash;
  c.base_size = current.size_bytes;
  // A block at generation 7 gives commit 8. The applying side refuses a linear commit whose
  // generation is not above its block's.
  c.generation = current.generation + 1;
  c.origin_node_id = options.origin_node_id.empty() ? "local" : options.origin_node_id;
  c.created_at_us = created_at_us;
  // Zero means that the client gave no time, so the commit's creation time stands in for it.
  c.client_microtimestamp =
      options.client_microtimestamp == 0 ? created_at_us : options.client_microtimestamp;
  // Past the fence (refuse_by_state): the request's lease, or the block's
  // when it holds none, so that a stale peer commit stays fenced after it.
  c.lease_epoch = lease_epoch_after(current.lease_epoch, options.lease_epoch);
  c.fencing_token = options.fencing_token;
  c.billing_nonce_id = options.billing_nonce_id;
  c.replication_policy = options.replication_policy.empty() ? "strict" : options.replication_policy;
  return c;
}

void seal_commit_id(CommitInfo& c) {
  // The final state hash includes the id, so the two cannot be made in one step. This first hash
  // uses an empty id, which gives compute_commit_id a record that does not depend on its own
  // result; the second replaces it. Block id, content hash, new size and generation must be set by
  // now.
  c.state_hash = linear_state_hash(c.block_id, c.content_hash, c.new_size, c.generation, "");
  c.commit_id = compute_commit_id(c);
  c.state_hash = linear_state_hash(c.block_id, c.content_hash, c.new_size, c.generation, c.commit_id);
}

// Takes its values from the commit alone, so the commit must be sealed first: before that, the
// state hash and last commit id copied here would not be the final ones.
BlockManifest manifest_after_write(const CommitInfo& c) {
  BlockManifest m = manifest_base_from_commit(c);
  m.consistency_mode = kLinearMode;
  m.head_hash = c.new_head_hash;
  m.content_hash = c.content_hash;
  m.state_hash = c.state_hash;
  m.physical_body_hash = c.physical_body_hash;
  m.merkle_root = c.merkle_root;
  m.size_bytes = c.new_size;
  m.last_commit_id = c.commit_id;
  return m;
}

// The first test that matches decides the code: a sealed block answers as sealed even when the
// lease is stale and the size differs too.
bool refuse_by_state(const BlockManifest& current, CommitOptions& options, WriteResult& result) {
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  // Comes before the comparisons, because an empty string below means that the caller named no
  // base, which turns the head check off.
  options.base_head_hash = null_text_to_empty(std::move(options.base_head_hash));
  nlohmann::json details = nlohmann::json::object();
  if (current.meta_chain_sealed) {
    code = ErrorCode::META_CHAIN_PARENT_SEALED;
  } else if (nlohmann::json fenced = lease_fence_refusal(current.lease_epoch, options.lease_epoch);
             !fenced.is_null()) {
    code = ErrorCode::FENCING_TOKEN_EXPIRED;
    details = std::move(fenced);
  } else if (options.has_expected_size && options.expected_size != current.size_bytes) {
    // The flag turns the size check on, not the number, so an expected size of 0 can be demanded:
    // it conflicts with a block of 10 bytes.
    code = ErrorCode::CONFLICT;
  } else if (!options.base_head_hash.empty() && options.base_head_hash != current.head_hash) {
    code = ErrorCode::CONFLICT;
  } else {
    return false;
  }
  // Discards whatever the caller's result held. When nothing is refused, the result is left
  // untouched.
  result = WriteResult{};
  result.code = code;
  fill_current_state(result, current);
  result.refusal_details = std::move(details);
  return true;
}

WriteResult BlockWriter::failed_commit(const std::string& block_id,
                                       const BlockManifest& current) {
  context_.forget_manifest(block_id);
  WriteResult result = failure(ErrorCode::IO_ERROR);
  fill_current_state(result, current);
  return result;
}

WriteResult BlockWriter::do_write(const std::string& block_id, const Bytes& body,
                                  CommitOptions options) {
  const auto& settings = context_.settings();
  fs::path body_path = block_body_path(settings.blocks_dir, block_id);
  // An empty path is how an unusable id shows. It is turned away here, before a mutex is asked for
  // under that id.
  if (body_path.empty()) return failure(ErrorCode::BLOCK_ID_INVALID);
  // A body of exactly max_block_bytes still passes.
  if (body.size() > settings.max_block_bytes) return failure(ErrorCode::BLOCK_TOO_LARGE);

  auto mutex = context_.block_mutex(block_id);
  // The handle is declared before the guard and so outlives it; the lock is held until the result
  // has been built.
  std::lock_guard<std::mutex> lock(*mutex);
  std::optional<BlockManifest> recorded;
  std::optional<BlockManifest> loaded = context_.load_state_to_change(block_id, body_path, &recorded);
  if (!loaded) return unreadable_state(recorded);
  const BlockManifest& current = *loaded;
  WriteResult refused;
  if (refuse_by_state(current, options, refused)) return refused;

  CommitInfo commit = make_write_commit(block_id, current, options, system_now_us());
  const LinearHashes hashes = linear_hashes(body);
  // A linear body has two hashes for five fields: the physical one serves as body hash, physical
  // body hash and new head, the content one as content hash and Merkle root.
  commit.body_hash = hashes.physical;
  commit.physical_body_hash = commit.body_hash;
  commit.new_head_hash = commit.body_hash;
  commit.new_size = body.size();
  commit.content_hash = hashes.content;
  commit.merkle_root = commit.content_hash;
  // Both conditions are needed: the same ending in a block outside the meta zone does not seal it.
  commit.meta_chain_sealed =
      is_meta_zone_block(block_id) && ends_with_meta_chain_link(body.data(), body.size());
  seal_commit_id(commit);

  const std::optional<bool> duplicate =
      commit_already_in_block(settings.data_dir, commit, current.head_hash);
  // No value means that the question could not be answered. Going on as if the commit were new
  // could apply it twice.
  if (!duplicate) return failed_commit(block_id, current);
  if (*duplicate) {
    // A replay leaves body and manifest alone, but it is only reported as a success once its
    // payload chunk is stored.
    if (!store_payload_chunk(settings.data_dir, commit.body_hash, body, commit.payload_ref,
                             context_.ops())) {
      return failed_commit(block_id, current);
    }
    return success(commit, current, body.size(), true);
  }

  BlockManifest manifest = manifest_after_write(commit);
  CommitFiles files;
  files.data_dir = settings.data_dir;
  files.body_path = body_path;
  // The payload of a full write is the entire body, so one buffer serves as both. It is borrowed
  // and must stay unchanged until commit_change returns.
  files.chunk_bytes = &body;
  files.body_bytes = &body;
  const CommitEnd end =
      commit_change(files, commit, manifest, context_.group_commit(), context_.ops());
  if (!context_.after_commit(end, commit)) {
    // failed_commit is evaluated first, as an argument, so the cached manifest is already dropped
    // when failed_change runs.
    return failed_change(end, commit, failed_commit(block_id, current));
  }
  context_.cache_manifest(manifest, body_path);
  context_.update_inventory_state(commit);
  return success(commit, manifest, body.size());
}

// Follows the same steps as do_write, but hashes the file where it lies and passes its path on, so
// the body is not loaded into a buffer here.
WriteResult BlockWriter::do_write_from_file(const std::string& block_id,
                                            const std::string& staged_path,
                                            std::uint64_t expected_bytes, CommitOptions options) {
  const auto& settings = context_.settings();
  const FileOps& ops = context_.ops();
  fs::path staged(staged_path);
  // Whatever happens below, the staged file is consumed.
  struct RemoveStaged {
    const FileOps& ops;
    const fs::path& path;
    // Declared before the lock guard, so it runs after the mutex is released. The result of unlink
    // is ignored: a file that is already gone is no error.
    ~RemoveStaged() { ops.unlink(path.c_str()); }
  } remove_staged{ops, staged};

  fs::path body_path = block_body_path(settings.blocks_dir, block_id);
  if (body_path.empty()) return failure(ErrorCode::BLOCK_ID_INVALID);
  std::error_code ec;
  // The error_code form reports a missing or unreadable staged file as IO_ERROR instead of
  // throwing.
  std::uint64_t size = fs::file_size(staged, ec);
  if (ec) return failure(ErrorCode::IO_ERROR);
  // Zero means no expectation. An expected 100 against a file of 90 bytes is INVALID_INPUT.
  if (expected_bytes != 0 && expected_bytes != size) return failure(ErrorCode::INVALID_INPUT);
  if (size > settings.max_block_bytes) return failure(ErrorCode::BLOCK_TOO_LARGE);

  auto mutex = context_.block_mutex(block_id);
  std::lock_guard<std::mutex> lock(*mutex);
  std::optional<BlockManifest> recorded;
  std::optional<BlockManifest> loaded = context_.load_state_to_change(block_id, body_path, &recorded);
  if (!loaded) return unreadable_state(recorded);
  const BlockManifest& current = *loaded;
  WriteResult refused;
  if (refuse_by_state(current, options, refused)) return refused;

  CommitInfo commit = make_write_commit(block_id, current, options, system_now_us());
  commit.new_size = size;
  const LinearHashes hashes = linear_file_hashes(staged);
  commit.body_hash = hashes.physical;
  commit.content_hash = hashes.content;
  // An empty hash stands for a file that could not be hashed. This must end the write before
  // sealing, or an id would be made from it.
  if (commit.body_hash.empty() || commit.content_hash.empty()) return failed_commit(block_id, current);
  commit.physical_body_hash = commit.body_hash;
  commit.new_head_hash = commit.body_hash;
  commit.merkle_root = commit.content_hash;
  commit.meta_chain_sealed = is_meta_zone_block(block_id) && file_ends_with_meta_chain_link(staged);
  seal_commit_id(commit);

  const std::optional<bool> duplicate =
      commit_already_in_block(settings.data_dir, commit, current.head_hash);
  if (!duplicate) return failed_commit(block_id, current);
  if (*duplicate) {
    if (!store_payload_chunk_file(settings.data_dir, commit.body_hash, staged, commit.payload_ref,
                                  ops)) {
      return failed_commit(block_id, current);
    }
    return success(commit, current, size, true);
  }

  BlockManifest manifest = manifest_after_write(commit);
  CommitFiles files;
  files.data_dir = settings.data_dir;
  files.body_path = body_path;
  // One staged file is the source of both the payload chunk and the new body.
  files.chunk_file = staged;
  files.body_file = staged;
  const CommitEnd end = commit_change(files, commit, manifest, context_.group_commit(), ops);
  if (!context_.after_commit(end, commit)) {
    return failed_change(end, commit, failed_commit(block_id, current));
  }
  context_.cache_manifest(manifest, body_path);
  context_.update_inventory_state(commit);
  return success(commit, manifest, size);
}

}  // namespace qel::storage
