/*
 * Turns batch and block state into JSON replies, and store outcomes into item error codes, keeping
 * no state of its own. A streaming item's block info and a buffered item's read result go through
 * the same two templates, so begin and error messages have the same keys whichever way the item is
 * fetched. For a streaming item, streaming_open_error judges the block info before the item opens,
 * and range_read_error then holds each range read to the version recorded in the item.
 */
#include "business/read_batch_messages.h"

#include <algorithm>

#include "business/read_batch_window.h"
#include "business/relay_error_reply.h"
#include "protocol/error_response.h"

namespace qel::business {

namespace {

using nlohmann::json;
using protocol::ErrorCode;

json item_header(const char* action, const ReadItemNames& names) {
  // Each inner pair starts with a string, which makes the JSON library build an object, not an
  // array.
  return {{"action", action},
          {"protocol", names.protocol},
          {"batch_id", names.batch_id},
          {"item_id", names.item_id},
          {"block_id", names.block_id}};
}

// BlockInfo and BlockManifest name these fields alike.
template <typename BlockState>
json item_begin(const ReadItemNames& names, std::uint64_t bytes, std::uint64_t free_bytes,
                const BlockState& state) {
  json message = item_header("read_batch_item_begin", names);
  message["bytes"] = bytes;
  message["total_bytes"] = bytes;
  // This is the fixed upper bound, not the batch's own cap: with a frame limit of 65536 the ready
  // message says 65536 and this still says 262144.
  message["chunk_size"] = kReadChunkSize;
  message["free_bytes"] = free_bytes;
  message["head_hash"] = state.head_hash;
  message["content_hash"] = state.content_hash;
  message["state_hash"] = state.state_hash;
  message["physical_body_hash"] = state.physical_body_hash;
  message["merkle_root"] = state.merkle_root;
  message["entry_set_root"] = state.entry_set_root;
  message["entries_count"] = state.entries_count;
  message["generation"] = state.generation;
  message["updated_at_us"] = state.updated_at_us;
  message["sync_status"] = state.sync_status;
  return message;
}

template <typename BlockState>
json item_error(const ReadItemNames& names, ErrorCode error, const BlockState& state) {
  json message = item_header("read_batch_item_error", names);
  message["error"] = protocol::error_code_name(error);
  // The reason follows from the code alone, so failures sharing a code read the same; the local_
  // fields tell the block states apart.
  message["error_details"] = {{"reason", protocol::default_error_reason(error)}};
  message["local_head_hash"] = state.head_hash;
  message["local_content_hash"] = state.content_hash;
  message["local_state_hash"] = state.state_hash;
  message["local_generation"] = state.generation;
  message["sync_status"] = state.sync_status;
  return message;
}

}  // namespace

json make_read_batch_ready(const std::string& protocol, const std::string& batch_id,
                           std::uint64_t max_items, std::uint64_t max_chunk_data_bytes,
                           bool binary_chunks_preferred) {
  return {{"action", "read_batch_ready"},
          {"protocol", protocol},
          {"batch_id", batch_id},
          {"max_items", max_items},
          {"max_total_data_bytes", 67108864},
          {"binary_chunks_preferred", binary_chunks_preferred},
          {"chunk_size", read_chunk_cap(max_chunk_data_bytes)},
          {"max_chunk_data_bytes", max_chunk_data_bytes},
          {"max_in_flight", kReadWindowFrames}};
}

json make_read_item_begin(const ReadItemNames& names, const storage::BlockInfo& info,
                          std::uint64_t max_block_bytes) {
  // The sizes are unsigned, so subtracting without the test would wrap for a block above the
  // limit.
  const std::uint64_t free_bytes =
      info.size_bytes < max_block_bytes ? max_block_bytes - info.size_bytes : 0;
  return item_begin(names, info.size_bytes, free_bytes, info);
}

json make_read_item_begin(const ReadItemNames& names, const storage::ReadResult& result) {
  return item_begin(names, result.size, result.free_bytes, result.manifest);
}

json make_read_item_error(const ReadItemNames& names, ErrorCode error,
                          const storage::BlockInfo& info) {
  return item_error(names, error, info);
}

json make_read_item_error(const ReadItemNames& names, ErrorCode error,
                          const storage::BlockManifest& manifest) {
  return item_error(names, error, manifest);
}

json make_read_item_end(const ReadItemNames& names, std::uint64_t bytes) {
  json message = item_header("read_batch_item_end", names);
  // Success is fixed here because a failed item closes with make_read_item_error instead.
  message["ok"] = true;
  message["bytes"] = bytes;
  return message;
}

json make_read_batch_complete(const std::string& protocol, const std::string& batch_id) {
  return {{"action", "read_batch_complete"},
          {"protocol", protocol},
          {"batch_id", batch_id},
          {"status", "ok"}};
}

json make_read_batch_nonce_refusal(const std::string& batch_id,
                                   const relay::RelayResult& result) {
  json details = relay_refusal_details(result);
  if (result.http_status >= 1) details["http_status"] = result.http_status;
  return protocol::make_error_response(ErrorCode::NONCE_INVALID, kReadBatch, "", "", batch_id,
                                       details, "v3");
}

std::optional<ErrorCode> streaming_open_error(const storage::BlockInfo& info) {
  // A failed look is ruled out before exists is read, or a full queue could be reported as a
  // missing block. An invalid id passes this line and, with exists false, becomes BLOCK_NOT_FOUND
  // on the next.
  if (!info.ok && info.code != ErrorCode::BLOCK_ID_INVALID) return info.code;
  if (!info.exists) return ErrorCode::BLOCK_NOT_FOUND;
  if (info.sync_status == "conflict") return ErrorCode::BLOCK_DIVERGED;
  if (info.sync_status == "quarantined") return ErrorCode::BLOCK_QUARANTINED;
  return std::nullopt;
}

std::optional<ErrorCode> range_read_error(const ReadBatchStream::Item& item,
                                          std::uint64_t length,
                                          const storage::ReadRangeResult& result) {
  if (!result.ok) {
    // The pump never asks past the end it announced: an offset past the
    // block's end means the block shrank since.
    return result.code == ErrorCode::INVALID_INPUT ? ErrorCode::CONFLICT : result.code;
  }
  // The length is tested besides the version: a read of 262144 bytes that returns 1000 is a
  // conflict even under an unchanged generation and head hash, since its frame would not end at
  // the offset asked for.
  if (result.manifest.generation != item.generation ||
      result.manifest.head_hash != item.head_hash || result.data.size() != length) {
    return ErrorCode::CONFLICT;
  }
  return std::nullopt;
}

}  // namespace qel::business
