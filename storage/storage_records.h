#pragma once

// Plain value records the block store and its callers exchange. Every result
// begins with `ok` and `code`; `code` stays INTERNAL_ERROR on success, so a
// caller tests `ok` first and reads `code` only when `ok` is false.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/error_code.h"

namespace qel::storage {

class OpenBody;

using Bytes = std::vector<std::uint8_t>;
using ErrorCode = qel::protocol::ErrorCode;

inline constexpr const char* kLinearMode = "linear";
inline constexpr const char* kMergeableMode = "mergeable_append";

// One entry of a mergeable block.
struct AppendEntry {
  std::string entry_hash;
  std::string payload_hash;
  std::uint64_t size_bytes = 0;
  std::vector<std::string> parents;
  std::uint64_t origin_hlc = 0;
  std::uint64_t client_microtimestamp = 0;
  std::string origin_node_id;
  std::string commit_id;
  std::uint64_t offset = 0;

  bool operator==(const AppendEntry&) const = default;
};

// The stored state of one block (its ".manifest" file beside the body).
struct BlockManifest {
  bool exists = false;
  std::string block_id;
  std::string consistency_mode = kLinearMode;
  std::string head_hash;
  std::string content_hash;
  std::string state_hash;
  std::string physical_body_hash;
  std::string merkle_root;
  std::string entry_set_root;
  std::uint64_t size_bytes = 0;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> entry_count;
  std::uint64_t entries_count = 0;
  std::uint64_t updated_at_us = 0;
  std::string origin_node_id;
  std::uint64_t lease_epoch = 0;
  std::string sync_status = "ok";
  std::optional<std::uint64_t> last_sync_at_us;
  std::string last_commit_id;
  std::string last_sync_error;
  bool meta_chain_sealed = false;
  std::vector<AppendEntry> append_entries;

  bool operator==(const BlockManifest&) const = default;
};

// One journalled change of one block.
struct CommitInfo {
  std::string commit_id;
  std::string block_id;
  std::string op;
  std::string consistency_mode = kLinearMode;
  std::string base_head_hash;
  std::uint64_t base_size = 0;
  std::string new_head_hash;
  std::string content_hash;
  std::string state_hash;
  std::string physical_body_hash;
  std::uint64_t new_size = 0;
  std::string body_hash;
  std::string merkle_root;
  std::string entry_set_root;
  std::uint64_t entries_count = 0;
  std::uint64_t generation = 0;
  std::string origin_node_id;
  std::uint64_t created_at_us = 0;
  std::uint64_t client_microtimestamp = 0;
  std::uint64_t lease_epoch = 0;
  std::string fencing_token;
  std::string billing_nonce_id;
  std::string replication_policy = "strict";
  std::string payload_ref;
  std::string status = "committed";
  bool outbox_required = false;
  bool duplicate = false;
  bool meta_chain_sealed = false;
  std::optional<AppendEntry> mergeable_entry;

  bool operator==(const CommitInfo&) const = default;
};

// What a caller asks of a write or an append. Aggregate: a value-initialised
// record holds the defaults below.
struct CommitOptions {
  std::string op;
  std::string consistency_mode = kLinearMode;
  bool has_expected_size = false;
  std::uint64_t expected_size = 0;
  std::string base_head_hash;
  std::string origin_node_id;
  std::uint64_t client_microtimestamp = 0;
  std::uint64_t lease_epoch = 0;
  std::string fencing_token;
  std::string billing_nonce_id;
  std::string replication_policy = "strict";
  bool meta_chain_link = false;
  std::uint64_t size_limit = 0;
};

// Public state of one block. `ok` is false when the store did not look at the
// block at all (invalid id, refused at admission) or could not read its files
// (IO_ERROR); `code` then says why, so a refusal or a failed read is never
// mistaken for a missing block.
struct BlockInfo {
  bool exists = false;
  std::uint64_t size_bytes = 0;
  std::string consistency_mode = kLinearMode;
  std::string head_hash;
  std::string content_hash;
  std::string state_hash;
  std::string physical_body_hash;
  std::string merkle_root;
  std::string entry_set_root;
  std::uint64_t entries_count = 0;
  std::uint64_t generation = 0;
  std::uint64_t updated_at_us = 0;
  std::string sync_status = "ok";
  std::string last_commit_id;
  std::string origin_node_id;
  bool meta_chain_sealed = false;
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
};

struct ReadResult {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  // Why IO_ERROR was answered when every block is refused (a commit record
  // that cannot be read: named, with the procedure to follow); empty
  // otherwise.
  std::string reason;
  // The body: its bytes, or, for a read that asked for it (a body over the
  // size it named), the file held open as it was read, `data` left empty.
  Bytes data;
  std::shared_ptr<OpenBody> body;
  std::uint64_t size = 0;
  std::uint64_t free_bytes = 0;
  BlockManifest manifest;
};

struct ReadRangeResult {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  Bytes data;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t total_size = 0;
  std::string data_hash;
  BlockManifest manifest;
};

struct WriteResult {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  std::uint64_t bytes = 0;
  CommitInfo commit;
  BlockManifest manifest;
  std::string current_head_hash;
  std::uint64_t current_size = 0;
  std::uint64_t current_generation = 0;
  // Whether the three above are the block's state (fill_current_state); an
  // IO_ERROR met before the state could be read leaves them unknown.
  bool state_known = false;
  // What a refusal says beyond its code, for the reply's details (a stale
  // lease's epochs, lease_fence.h); an empty object otherwise.
  nlohmann::json refusal_details = nlohmann::json::object();
  // Set, with IO_ERROR, when the change failed but its undo is not yet on
  // disk: until the store settles that commit a restart could still read the
  // change as standing, so BlockStore tells the error only once it is
  // settled (failed_change in store_context.h). Empty otherwise.
  std::string settling_commit_id;
};

struct AppendResult {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  std::uint64_t new_size = 0;
  std::uint64_t append_offset = 0;
  CommitInfo commit;
  BlockManifest manifest;
  std::string current_head_hash;
  std::uint64_t current_size = 0;
  std::uint64_t current_generation = 0;
  // As in WriteResult.
  bool state_known = false;
  // As in WriteResult.
  nlohmann::json refusal_details = nlohmann::json::object();
  // As in WriteResult.
  std::string settling_commit_id;
};

struct ApplyCommitResult {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  CommitInfo commit;
  BlockManifest manifest;
  std::string current_head_hash;
  std::uint64_t current_size = 0;
  std::uint64_t current_generation = 0;
  // Why a commit was refused before the block was looked at, or for a
  // generation not above the block's; empty otherwise.
  std::string refusal_reason;
  // As in WriteResult.
  nlohmann::json refusal_details = nlohmann::json::object();
  // As in WriteResult.
  std::string settling_commit_id;
};

struct ScrubResult {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  BlockManifest manifest;
  std::string expected_content_hash;
  std::string actual_content_hash;
  std::string expected_physical_body_hash;
  std::string actual_physical_body_hash;
};

// "mergeable" and "mergeable_append" (exact, case-sensitive) give
// "mergeable_append"; every other text gives "linear".
std::string normalize_consistency_mode(const std::string& mode);

// The exact text "null" becomes empty; anything else is returned unchanged.
std::string null_text_to_empty(std::string text);

// Copies the manifest's head hash, size and generation into the result's
// current-state fields and replaces the result's manifest with it.
void fill_current_state(WriteResult& result, const BlockManifest& manifest);
void fill_current_state(AppendResult& result, const BlockManifest& manifest);

// The sixteen public fields of a manifest, with `ok` true.
BlockInfo block_info_from_manifest(const BlockManifest& manifest);

// The fields a new manifest takes from the commit that makes it, marked
// "dirty"; mode, hashes and size are the caller's to set.
BlockManifest manifest_base_from_commit(const CommitInfo& commit);

}  // namespace qel::storage
