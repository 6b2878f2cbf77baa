#pragma once

#include <cstdint>

#include <string>

#include <nlohmann/json.hpp>

#include "storage/storage_records.h"

namespace qel::business {

// The manifest's hashes and roots (strings, "" when not computed), entries
// count, generation and sync status under their manifest names: the block
// state that success replies carry. Pure; any thread.
nlohmann::json manifest_state(const storage::BlockManifest& manifest);

// The most bytes a "read" success reply of a block of at most
// `max_block_bytes` takes: the body in base64 plus room for the other fields.
std::uint64_t largest_read_reply_bytes(std::uint64_t max_block_bytes);

// Success reply of "read": the block's bytes in base64 with its size, free
// bytes and manifest state. Pure; any thread.
nlohmann::json make_read_reply(const std::string& protocol, const std::string& block_id,
                               const storage::ReadResult& result);

// The wire text of make_read_reply, byte for byte as reply_text would
// write it, in one pass over the body: the other fields go through the
// generic writer, the body's base64 (which needs no escaping) is encoded
// straight into its place. Pure; any thread.
std::string read_reply_text(const std::string& protocol, const std::string& block_id,
                            const storage::ReadResult& result);

// The text of read_reply_text around the body's base64: `head` ends with
// the opening quote of "data_b64", `tail` starts with its closing one.
// Pure; any thread.
struct ReadReplyFrame {
  std::string head;
  std::string tail;
};
ReadReplyFrame read_reply_frame(const std::string& protocol, const std::string& block_id,
                                const storage::ReadResult& result);

// Details of a failed read: the local state ("local_head_hash",
// "local_generation", "sync_status", "last_commit_id") when the manifest has
// a head hash or a sync status; else null.
nlohmann::json read_failure_details(const storage::BlockManifest& manifest);

// Success reply of "write", before any replication report: commit id and
// the manifest's hashes, counts and generation.
nlohmann::json make_write_reply(const std::string& protocol, const std::string& block_id,
                                const storage::WriteResult& result);

// The block's state a refused change met: "current_head_hash",
// "current_size" and "current_generation"; an empty object for an IO_ERROR
// met before the block's state could be read, which the node then does not
// know. Pure.
nlohmann::json current_state_details(const storage::WriteResult& result);
nlohmann::json current_state_details(const storage::AppendResult& result);

// Details of a refused write: current_state_details and what the store said
// of the refusal (a stale lease's epochs).
nlohmann::json write_failure_details(const storage::WriteResult& result);

}  // namespace qel::business
