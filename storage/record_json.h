#pragma once

// JSON forms of the storage records: the append entry, the manifest file
// object, the block listing object sent to peers and the commit record.
// Readers are tolerant (a missing key or a wrong type gives the field's
// default); the only malformed input they refuse is a "meta_chain_sealed"
// that is not a boolean, or a value that is not an object: they then return
// nothing instead of a half-read record.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/storage_records.h"

namespace qel::storage {

using json = nlohmann::json;

inline constexpr const char* kSyncProfile = "storage-sync-v1";

json append_entry_to_json(const AppendEntry& entry);
AppendEntry append_entry_from_json(const json& value);

json manifest_to_json(const BlockManifest& manifest);
// `exists` is true in the record read; an empty "block_id" takes
// expected_block_id.
std::optional<BlockManifest> manifest_from_json(const json& value,
                                                const std::string& expected_block_id);

// The eighteen-key listing used by folder summaries and cluster snapshots.
json manifest_listing_json(const BlockManifest& manifest);

json commit_to_json(const CommitInfo& commit);
std::optional<CommitInfo> commit_from_json(const json& value);

// The key's string value; empty when absent, not a string or not an object.
std::string json_string_field(const json& value, const char* key);
// The key's value when it is an unsigned or a non-negative signed integer;
// otherwise the default.
std::uint64_t json_u64_field(const json& value, const char* key,
                             std::uint64_t fallback);
bool json_string_field_equals(const json& value, const char* key,
                              const std::string& expected);

}  // namespace qel::storage
