/*
 * Applies a commit received from a peer to the local copy of its block. CommitApply parses the
 * record and checks its form and id without a lock, then loads the block's state under its mutex
 * and hands both to an Application. That answers commits it already took, checks fence, payload
 * and seal, works out the resulting body and commits it. A linear change must fit the exact head
 * and size it was made on, while a mergeable append joins the block's entry list and the body is
 * rebuilt. Applied, duplicate, rejected and conflicting commits leave an inbox receipt; I/O
 * failures do not.
 */
#include "storage/commit_apply.h"

#include <algorithm>

#include "storage/block_layout.h"
#include "storage/commit_journal.h"
#include "storage/sync_records.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/lease_fence.h"
#include "storage/manifest_store.h"
#include "storage/mergeable_entries.h"
#include "storage/record_json.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::storage {
namespace {

using nlohmann::json;

// One apply under the block's mutex: the received commit, the block's state
// and the payload, with the outcomes that end it.
class Application {
 public:
  // Store, clock and payload are held by reference and must outlive the object. The manifest is
  // the object's own copy, so changing it reaches neither disk nor cache until it is saved and
  // cached explicitly.
  Application(StoreContext& store, const std::function<std::uint64_t()>& now_us, CommitInfo commit,
              const Bytes& payload, std::filesystem::path body_path, BlockManifest current)
      : store_(store),
        now_us_(now_us),
        commit_(std::move(commit)),
        payload_(payload),
        body_path_(std::move(body_path)),
        m_(std::move(current)) {}

  ApplyCommitResult run();

 private:
  // Outcome helpers: a receipt (when status is set) and the result record.
  void receipt(const char* status, const json& details = json::object()) const {
    write_inbox_receipt(store_.settings().data_dir, commit_.commit_id, commit_.origin_node_id,
                        status, details, store_.ops());
  }
  static ApplyCommitResult refused(ErrorCode code) {
    ApplyCommitResult result;
    result.code = code;
    return result;
  }
  // Carries head, size and generation, so the caller can see what a new attempt must build on. It
  // writes no receipt; callers that want one write it themselves.
  ApplyCommitResult refused_with_state(ErrorCode code) const {
    ApplyCommitResult result = refused(code);
    result.manifest = m_;
    result.current_head_hash = m_.head_hash;
    result.current_size = m_.size_bytes;
    result.current_generation = m_.generation;
    return result;
  }
  // The details go into the receipt alone; the returned result has just the code.
  ApplyCommitResult rejected(ErrorCode code, json details) const {
    receipt("rejected", details);
    return refused(code);
  }
  // The manifest returned is the block's present one, which may already include commits later than
  // this.
  ApplyCommitResult duplicate() const {
    receipt("duplicate");
    ApplyCommitResult result;
    result.ok = true;
    result.commit = commit_;
    result.commit.duplicate = true;
    result.manifest = m_;
    return result;
  }
  // Drops the cached manifest, so that a later operation does not rely on it after the failure.
  ApplyCommitResult io_error() const {
    store_.forget_manifest(commit_.block_id);
    return refused(ErrorCode::IO_ERROR);
  }

  // The block's body as stored; false (reported) when it cannot be read.
  bool read_stored_body(Bytes& body) const {
    FileRead stored = read_whole_file(body_path_, store_.ops());
    if (!stored.bytes) {
      store_.report_read_failure(body_path_, stored.error);
      return false;
    }
    body = std::move(*stored.bytes);
    return true;
  }
  ApplyCommitResult already_at_new_head();
  std::optional<ApplyCommitResult> check_seal();
  std::optional<ApplyCommitResult> linear_body(Bytes& body);
  std::optional<ApplyCommitResult> mergeable_body(Bytes& body,
                                                  std::vector<AppendEntry>& ordered);
  ApplyCommitResult conflict();
  ApplyCommitResult commit_body(Bytes body, std::vector<AppendEntry> ordered,
                                bool mergeable);

  StoreContext& store_;
  const std::function<std::uint64_t()>& now_us_;
  CommitInfo commit_;
  const Bytes& payload_;
  std::filesystem::path body_path_;
  BlockManifest m_;
  // Hash of the payload as received. run() sets it and compares it with the commit's body hash;
  // mergeable_body later holds the entry against it.
  std::string payload_hash_;
  // A linear body's hashes, computed once when it is checked.
  LinearHashes body_hashes_;
  // Set by check_seal when a linear append to a meta zone block carries a chain link; it can widen
  // the size limit in linear_body.
  bool link_ = false;
  // Whether the block will be sealed after this commit, as found in the payload; commit_body
  // writes it to the manifest.
  bool seal_ = false;
};

ApplyCommitResult Application::run() {
  // A retry of a commit this block already took is answered as before, even
  // when a later commit has since sealed the block or raised its epoch.
  switch (journal_commit_state(store_.settings().data_dir, commit_.commit_id)) {
    case JournalledCommit::applied:
      return duplicate();
    // Without a clear answer from the journal the commit may already be in the block, and going on
    // could apply an append twice.
    case JournalledCommit::unknown:
      return refused(ErrorCode::IO_ERROR);
    case JournalledCommit::not_applied:
      break;
  }
  if (m_.meta_chain_sealed) return refused_with_state(ErrorCode::META_CHAIN_PARENT_SEALED);
  if (json fenced = lease_fence_refusal(m_.lease_epoch, commit_.lease_epoch); !fenced.is_null()) {
    receipt("rejected", fenced);
    ApplyCommitResult result = refused_with_state(ErrorCode::FENCING_TOKEN_EXPIRED);
    result.refusal_details = std::move(fenced);
    return result;
  }
  payload_hash_ = sha3_256_hex(payload_);
  // Comes before the payload is used: from here on the commit's body hash and the bytes at hand
  // are known to agree.
  if (payload_hash_ != commit_.body_hash) {
    return rejected(ErrorCode::BAD_CHUNK_HASH, json{{"reason", "body_hash_mismatch"},
                                                    {"expected", commit_.body_hash},
                                                    {"actual", payload_hash_}});
  }
  // Must run before the body is built, because linear_body reads link_ to choose its size limit.
  if (auto refusal = check_seal()) return std::move(*refusal);

  Bytes body;
  std::vector<AppendEntry> ordered;
  // Both parts are needed: a commit in mergeable mode with another op takes the linear path and
  // its base check.
  const bool mergeable =
      commit_.consistency_mode == kMergeableMode && commit_.op == "append";
  auto refusal = mergeable ? mergeable_body(body, ordered) : linear_body(body);
  if (refusal) return std::move(*refusal);
  return commit_body(std::move(body), std::move(ordered), mergeable);
}

// Sets link_ and seal_ from the payload and returns a value only when the commit is to be refused.
std::optional<ApplyCommitResult> Application::check_seal() {
  const std::string& id = commit_.block_id;
  if (commit_.op == "append" && commit_.consistency_mode != kMergeableMode &&
      is_meta_zone_block(id)) {
    // The link must start no later than the limit: a base of exactly max_block_bytes passes, one
    // byte more does not. So the extra room in linear_body can be used for one link and not for a
    // chain of them.
    link_ = commit_.base_size <= store_.settings().max_block_bytes &&
            is_meta_chain_link(payload_.data(), payload_.size());
    seal_ = link_;
  } else if ((commit_.op == "write_full" || commit_.op == "repair") && id.size() == 16) {
    // Here the payload is the whole new body, so only its end is tested. Of the 16-character ids,
    // those starting with "fffc" can be sealed this way.
    seal_ = id.rfind("fffc", 0) == 0 &&
            ends_with_meta_chain_link(payload_.data(), payload_.size());
  }
  // A seal found in the payload without the commit's claim is accepted.
  if (commit_.meta_chain_sealed && !seal_) {
    return refused_with_state(ErrorCode::INVALID_PAYLOAD);
  }
  return std::nullopt;
}

// Nothing returned means go on: the body is then complete and checked, and body_hashes_ belongs to
// it.
std::optional<ApplyCommitResult> Application::linear_body(Bytes& body) {
  const bool on_base =
      m_.head_hash == commit_.base_head_hash && m_.size_bytes == commit_.base_size;
  if (!on_base) {
    // The block may hold the result without a journal record of this commit. For a change from
    // head A to head B with 20 bytes, a block already at B with 20 bytes is a duplicate, not a
    // conflict.
    if (m_.head_hash == commit_.new_head_hash && m_.size_bytes == commit_.new_size) {
      return already_at_new_head();
    }
    return conflict();
  }
  // Generations name contents: one not above the block's would name this
  // change as an older one. Refused like a stale base, but nothing is
  // marked, so the peer may resend the change under a later generation.
  if (commit_.generation <= m_.generation) {
    ApplyCommitResult result = refused_with_state(ErrorCode::COMMIT_BASE_MISMATCH);
    result.refusal_reason = "generation not above the block's";
    return result;
  }
  if (commit_.op == "write_full" || commit_.op == "repair") {
    body = payload_;
  } else if (commit_.op == "append") {
    // An append to a block that does not exist yet starts from an empty body.
    if (m_.exists && !read_stored_body(body)) return io_error();
    body.insert(body.end(), payload_.begin(), payload_.end());
  } else {
    return rejected(ErrorCode::INVALID_INPUT,
                    json{{"reason", "unsupported_op"}, {"op", commit_.op}});
  }

  // A sealing META_CHAIN_LINK may take the block 4096 bytes past the limit.
  const std::uint64_t limit =
      store_.settings().max_block_bytes + (link_ && commit_.meta_chain_sealed ? 4096 : 0);
  // A link that came without the commit's claim gets no extra room, although check_seal has still
  // marked the block to be sealed.
  if (body.size() > limit) {
    return rejected(ErrorCode::BLOCK_TOO_LARGE, json{{"reason", "block_too_large"}});
  }
  body_hashes_ = linear_hashes(body);
  const std::string& new_head = body_hashes_.physical;
  // Tests the finished body, not just the payload. For an append this also catches stored bytes
  // that do not lead to the head the peer computed, before anything is written.
  if (new_head != commit_.new_head_hash || body.size() != commit_.new_size) {
    return rejected(ErrorCode::BAD_CHUNK_HASH,
                    json{{"reason", "new_head_mismatch"},
                         {"expected_head", commit_.new_head_hash},
                         {"actual_head", new_head},
                         {"expected_size", commit_.new_size},
                         {"actual_size", body.size()}});
  }
  return std::nullopt;
}

// Does not compare the commit's base with the block, so appends made on different heads can both
// be taken. On success it leaves the merged body, the ordered entries and the stored form of this
// entry in the commit.
std::optional<ApplyCommitResult> Application::mergeable_body(
    Bytes& body, std::vector<AppendEntry>& ordered) {
  if (m_.exists) {
    if (!read_stored_body(body)) return io_error();
    // Only an existing block has a mode to clash with; a missing one simply becomes mergeable.
    if (m_.consistency_mode != kMergeableMode) {
      receipt("rejected", json{{"reason", "consistency_mode_mismatch"},
                               {"current_mode", m_.consistency_mode},
                               {"incoming_mode", commit_.consistency_mode}});
      return refused_with_state(ErrorCode::CONFLICT);
    }
  }

  AppendEntry entry;
  if (commit_.mergeable_entry) {
    entry = *commit_.mergeable_entry;
  } else {
    // Only fields the commit id covers: "created_at_us" is not one, and an
    // entry made from it would let two commits of one id merge differently.
    entry.payload_hash = commit_.body_hash;
    entry.size_bytes = payload_.size();
    entry.origin_hlc = commit_.client_microtimestamp;
    entry.client_microtimestamp = commit_.client_microtimestamp;
    entry.origin_node_id = commit_.origin_node_id;
    entry.entry_hash = append_entry_hash(commit_.block_id, entry.payload_hash, entry.parents,
                                         entry.origin_hlc, entry.client_microtimestamp,
                                         entry.origin_node_id);
  }
  // Ties an entry sent by the peer to the bytes that came with it. An entry built above passes, as
  // its hash was checked in run() and its size taken from the payload.
  if (entry.payload_hash != payload_hash_ || entry.size_bytes != payload_.size()) {
    return rejected(ErrorCode::BAD_ENTRY_HASH, json{{"reason", "entry_payload_mismatch"},
                                                    {"expected", entry.payload_hash},
                                                    {"actual", payload_hash_}});
  }
  const std::string computed =
      append_entry_hash(commit_.block_id, entry.payload_hash, entry.parents,
                        entry.origin_hlc, entry.client_microtimestamp, entry.origin_node_id);
  if (computed != entry.entry_hash) {
    return rejected(ErrorCode::BAD_ENTRY_HASH, json{{"reason", "entry_hash_mismatch"},
                                                    {"expected", entry.entry_hash},
                                                    {"actual", computed}});
  }

  // Replaces any commit id the peer put into the entry. The entry hash does not take it as input,
  // so it stays valid.
  entry.commit_id = commit_.commit_id;
  std::vector<AppendEntry> entries = m_.append_entries;
  // An entry already in the list is not added again: three entries plus a known one stay three,
  // and the body is still rebuilt from them.
  const bool known = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
    return e.entry_hash == entry.entry_hash;
  });
  if (!known) entries.push_back(entry);
  // The body goes in as the stored bytes and comes back as the merged ones.
  if (!rebuild_mergeable_body(body, entries, entry, payload_, body, ordered)) {
    return rejected(ErrorCode::BAD_ENTRY_HASH, json{{"reason", "mergeable_rebuild_failed"}});
  }
  if (body.size() > store_.settings().max_block_bytes) {
    return rejected(ErrorCode::BLOCK_TOO_LARGE, json{{"reason", "block_too_large"}});
  }
  // The journal keeps the entry as stored, so recovery can rebuild the list.
  for (const auto& stored : ordered) {
    if (stored.entry_hash == entry.entry_hash) commit_.mergeable_entry = stored;
  }
  return std::nullopt;
}

ApplyCommitResult Application::already_at_new_head() {
  // Journalled as applied: a retry after later writes is then still a
  // duplicate, never a stale base that would mark the block diverged.
  const std::string& data_dir = store_.settings().data_dir;
  commit_.status = kAppliedLocal;
  commit_.outbox_required = false;
  // The chunk comes first and a failure there skips the record, so no commit is journalled here
  // without its payload. The block's body and manifest are not touched.
  if (!store_payload_chunk(data_dir, commit_.body_hash, payload_, commit_.payload_ref,
                           store_.ops()) ||
      !write_commit_record(data_dir, commit_, store_.ops())) {
    return io_error();
  }
  return duplicate();
}

// Keeps the block's body, head and generation and only records the divergence: in a conflict
// record, in the manifest's sync status and in a receipt.
ApplyCommitResult Application::conflict() {
  json details{{"current_head_hash", m_.head_hash},
               {"current_size", m_.size_bytes},
               {"incoming_head_hash", commit_.new_head_hash},
               {"incoming_size", commit_.new_size}};
  append_conflict_record(store_.settings().data_dir, commit_.block_id, commit_.base_head_hash,
                         m_.last_commit_id, commit_.commit_id, details);
  // A later commit that applies clears this mark, since commit_body starts a new manifest with
  // status "ok".
  m_.sync_status = "conflict";
  m_.last_sync_error = "COMMIT_BASE_MISMATCH";
  save_manifest(body_path_, m_, store_.ops());
  store_.cache_manifest(m_, body_path_);
  receipt("conflict");
  ApplyCommitResult result = refused_with_state(ErrorCode::COMMIT_BASE_MISMATCH);
  result.commit = commit_;
  result.current_head_hash = m_.head_hash;
  result.current_size = m_.size_bytes;
  result.current_generation = m_.generation;
  return result;
}

ApplyCommitResult Application::commit_body(Bytes body, std::vector<AppendEntry> ordered,
                                           bool mergeable) {
  // Starts from an empty manifest, not from the block's current one. Whatever must survive the
  // change, such as the lease epoch, has to be carried over explicitly.
  BlockManifest next;
  next.exists = true;
  next.block_id = commit_.block_id;
  // A merge may bring in a commit older than the block, so the number is lifted where needed:
  // commit 5 on a block at 8 gives 9, commit 12 gives 12. Linear commits were already checked to
  // be above the block's.
  next.generation = mergeable ? std::max(commit_.generation, m_.generation + 1)
                              : commit_.generation;
  next.updated_at_us = commit_.created_at_us;
  next.origin_node_id = commit_.origin_node_id;
  next.lease_epoch = lease_epoch_after(m_.lease_epoch, commit_.lease_epoch);
  next.sync_status = "ok";
  next.last_sync_at_us = now_us_();
  next.last_commit_id = commit_.commit_id;
  next.meta_chain_sealed = seal_;
  if (mergeable) {
    next.append_entries = std::move(ordered);
    // Needs the entries in place, so it follows the assignment above.
    recompute_mergeable_hashes(next, body);
    // The merged body can differ from the one the peer had, so the commit takes the head and size
    // reached here. Its id stays as received.
    commit_.new_head_hash = next.head_hash;
    commit_.new_size = next.size_bytes;
    commit_.entry_set_root = next.entry_set_root;
    commit_.entries_count = next.entries_count;
  } else {
    set_linear_hashes(next, body.size(), body_hashes_);
  }
  // Filled in before commit_change, which is handed the commit together with the manifest and
  // should find the same hashes in both.
  commit_.physical_body_hash = next.physical_body_hash;
  commit_.content_hash = next.content_hash;
  commit_.state_hash = next.state_hash;
  commit_.merkle_root = next.merkle_root;

  CommitFiles files;
  files.data_dir = store_.settings().data_dir;
  files.body_path = body_path_;
  // For an append the chunk is just the received part while the body is the whole result, so these
  // are two buffers.
  files.chunk_bytes = &payload_;
  files.body_bytes = &body;
  files.outbox_required = false;
  const CommitEnd end =
      commit_change(files, commit_, next, store_.group_commit(), store_.ops());
  if (!store_.after_commit(end, commit_)) {
    return failed_change(end, commit_, refused(ErrorCode::IO_ERROR));
  }
  store_.cache_manifest(next, body_path_);
  store_.update_inventory_state(commit_);
  // Written after the change has been accepted, so a failed one leaves no "applied" receipt.
  receipt("applied");
  ApplyCommitResult result;
  result.ok = true;
  result.commit = commit_;
  result.manifest = std::move(next);
  return result;
}

}  // namespace

// Returns a fixed text for the first rule broken, or null when the commit may go on. Values
// exactly at the two limits are accepted.
const char* peer_commit_refusal(const CommitInfo& commit) {
  // The journal and the inbox know a commit by its id alone, so an id made
  // for other content would later pass the genuine commit off as a duplicate.
  if (compute_commit_id(commit) != commit.commit_id) return "commit_id does not match the commit";
  // Every later write of the block adds one to the generation.
  if (commit.generation > kMaxPeerGeneration) return "generation leaves no room for later writes";
  // Epochs only rise, so one at the top would fence every later lease.
  if (commit.lease_epoch > kMaxPeerLeaseEpoch) return "lease_epoch leaves no room for later leases";
  return nullptr;
}

ApplyCommitResult CommitApply::run(const json& commit_json, const Bytes& payload) const {
  std::optional<CommitInfo> commit;
  // Anything but a JSON object is refused without being parsed as a commit.
  if (commit_json.is_object()) commit = commit_from_json(commit_json);
  if (!commit) {
    ApplyCommitResult result;
    result.code = ErrorCode::INVALID_PAYLOAD;
    return result;
  }
  // Only JSON errors are turned into a result; other exceptions pass through. The block's mutex is
  // released as the stack unwinds.
  try {
    return apply(std::move(*commit), payload);
  } catch (const json::exception& e) {
    // Text from a peer that cannot be serialised (not UTF-8) fails the record
    // write before the body changes.
    telemetry::write_capped_stderr_line("block_store: apply_commit",
                                        std::string("block_store: apply_commit: ") + e.what());
    ApplyCommitResult result;
    result.code = ErrorCode::INVALID_PAYLOAD;
    return result;
  }
}

ApplyCommitResult CommitApply::apply(CommitInfo commit, const Bytes& payload) const {
  ApplyCommitResult result;
  if (commit.commit_id.empty() || commit.block_id.empty()) {
    result.code = ErrorCode::INVALID_INPUT;
    return result;
  }
  // The id names files under sync/: only the form this system makes.
  if (!is_valid_commit_id(commit.commit_id)) {
    result.code = ErrorCode::INVALID_INPUT;
    return result;
  }
  // Must succeed before the mutex is requested, so an unusable block id does not get that far.
  auto body_path = block_body_path(store_.settings().blocks_dir, commit.block_id);
  if (body_path.empty()) {
    result.code = ErrorCode::BLOCK_ID_INVALID;
    return result;
  }
  if (const char* reason = peer_commit_refusal(commit)) {
    result.code = ErrorCode::INVALID_INPUT;
    result.refusal_reason = reason;
    return result;
  }
  auto mutex = store_.block_mutex(commit.block_id);
  std::lock_guard<std::mutex> lock(*mutex);
  std::optional<BlockManifest> current = store_.load_state_to_change(commit.block_id, body_path);
  // Nothing is known about the block here, so unlike later refusals the result carries no head,
  // size or generation.
  if (!current) {
    result.code = ErrorCode::IO_ERROR;
    return result;
  }
  // The temporary lives until run() has returned, and the lock guard outlives it, so the whole
  // application happens under the block's mutex.
  return Application(store_, now_us_, std::move(commit), payload, std::move(body_path),
                     std::move(*current))
      .run();
}

}  // namespace qel::storage
