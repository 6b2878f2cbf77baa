#pragma once

// The JSON forms in which sync replies describe a block and a commit to a
// peer. Pure functions of the record; any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "storage/storage_records.h"

namespace qel::business {

// JSON null for "" (a hash or id not computed), else the text.
nlohmann::json null_when_empty(const std::string& text);

// The block's public state under 16 keys: "block_id" (the argument),
// "exists", "consistency_mode", "head_hash", "content_hash", "state_hash",
// "physical_body_hash", "merkle_root", "entry_set_root", "entries_count",
// "size" (the byte count), "generation", "updated_at_us", "sync_status",
// "last_commit_id", "origin_node_id". The six hashes and the last commit id
// are null when empty.
nlohmann::json sync_block_info_json(const storage::BlockInfo& info, const std::string& block_id);

// The commit under 24 keys, 25 with its "mergeable_entry"; only an empty
// "base_head_hash" becomes null. The client time, billing nonce id and the
// outbox and seal flags are left out.
nlohmann::json sync_commit_info_json(const storage::CommitInfo& commit);

}  // namespace qel::business
