/*
 * Builds the JSON bodies that answer append requests and sends their refusals. A ready reply
 * combines three sources: offsets from the stream or batch, hashes and generation from the block
 * info read at opening, and limits from ChunkSettings. The reply to a completed single append
 * starts from the stored manifest instead. make_batch_block_state makes one entry of the
 * blocks_state value that make_append_batch_ready_reply embeds. Apart from send_append_error,
 * these functions send nothing, so their callers decide when a reply goes out.
 */
#include "business/append_replies.h"

#include <algorithm>

#include "business/block_replies.h"
#include "business/reply_text.h"
#include "protocol/error_response.h"

namespace qel::business {

using nlohmann::json;

// The same code goes to refuse() and into the reply text, so the two cannot disagree. The empty
// string stands in the request id's place.
void send_append_error(const std::shared_ptr<Request>& session,
                       protocol::ErrorCode code, std::string_view action,
                       const std::string& block_id, const std::string& batch_id,
                       const json& details) {
  session->refuse(code,
                  protocol::make_error_response(code, action, block_id, "", batch_id, details, "v3"));
}

namespace {

// Takes the smaller of the frame limit and kAppendChunkSize: a limit of 4194304 announces 1048576,
// while a limit of 65536 announces 65536. The full frame limit is still announced separately as
// max_chunk_data_bytes.
std::uint64_t chunk_size_of(const ChunkSettings& chunks) {
  return std::min(chunks.max_chunk_data_bytes, kAppendChunkSize);
}

}  // namespace

// current_size and append_offset both come from the stream, not from info, so they cannot differ
// from each other. bytes echoes the size the client declared, and is 0 when it declared none.
json make_append_ready_reply(const AppendStream& stream, const storage::BlockInfo& info,
                             const ChunkSettings& chunks) {
  return {
      {"action", "append_ready"},
      {"status", "ok"},
      {"protocol", stream.protocol},
      {"batch_id", stream.batch_id},
      {"block_id", stream.block_id},
      {"current_size", stream.append_offset},
      {"append_offset", stream.append_offset},
      {"current_head_hash", info.head_hash},
      {"content_hash", info.content_hash},
      {"state_hash", info.state_hash},
      {"current_generation", info.generation},
      {"sync_status", info.sync_status},
      {"consistency_mode", stream.consistency_mode},
      {"max_block_bytes", chunks.max_block_bytes},
      {"meta_chain_fencing", "v2"},
      {"legacy_meta_rollover_bytes", kLegacyMetaRolloverBytes},
      {"binary_chunks_preferred", chunks.binary_chunks_preferred},
      {"chunk_magic", "QELA"},
      {"chunk_size", chunk_size_of(chunks)},
      {"max_chunk_data_bytes", chunks.max_chunk_data_bytes},
      {"bytes", stream.bytes},
  };
}

json make_append_complete_reply(const std::string& protocol, const std::string& batch_id,
                                const std::string& block_id, std::uint64_t append_offset,
                                std::uint64_t bytes, const storage::AppendResult& result) {
  // The manifest's fields come first; the assignments below then add to them, and replace a field
  // of the same name. Keep this order, or the manifest could override the append's own values.
  json reply = manifest_state(result.manifest);
  reply["action"] = "append_complete";
  reply["status"] = "ok";
  reply["protocol"] = protocol;
  reply["batch_id"] = batch_id;
  reply["block_id"] = block_id;
  // This is where the append began, while new_size is what the store reports afterwards: 500 bytes
  // appended at offset 1000 give append_offset 1000 and, from the store, new_size 1500.
  reply["append_offset"] = append_offset;
  reply["bytes"] = bytes;
  reply["new_size"] = result.new_size;
  reply["commit_id"] = result.commit.commit_id;
  reply["consistency_mode"] = result.manifest.consistency_mode;
  return reply;
}

// Same split as in the single-block ready reply: offset and consistency mode from the batch's own
// record of the block, the rest from info.
json make_batch_block_state(const AppendBatchStream::BlockState& block,
                            const storage::BlockInfo& info) {
  return {
      {"block_id", block.block_id},
      {"current_size", block.append_offset},
      {"append_offset", block.append_offset},
      {"current_head_hash", info.head_hash},
      {"content_hash", info.content_hash},
      {"state_hash", info.state_hash},
      {"current_generation", info.generation},
      {"sync_status", info.sync_status},
      {"consistency_mode", block.consistency_mode},
  };
}

// blocks_state is embedded as given, so its order and completeness are up to the caller.
json make_append_batch_ready_reply(const AppendBatchStream& batch, const json& blocks_state,
                                   const ChunkSettings& chunks) {
  return {
      {"action", "append_batch_ready"},
      {"status", "ok"},
      {"protocol", batch.protocol},
      {"batch_id", batch.batch_id},
      {"max_block_bytes", chunks.max_block_bytes},
      {"binary_chunks_preferred", chunks.binary_chunks_preferred},
      {"chunk_magic", "QELR"},
      {"chunk_size", chunk_size_of(chunks)},
      {"max_chunk_data_bytes", chunks.max_chunk_data_bytes},
      {"blocks_state", blocks_state},
      {"records_count", batch.records_count},
      {"total_bytes", batch.total_bytes},
  };
}

// committed becomes a JSON array in the order given, and an empty vector becomes an empty array,
// not null.
json make_append_batch_complete_reply(const std::string& protocol, const std::string& batch_id,
                                      std::uint64_t bytes_appended,
                                      const std::vector<std::string>& committed) {
  return {
      {"action", "append_batch_complete"},
      {"protocol", protocol},
      {"status", "ok"},
      {"batch_id", batch_id},
      {"bytes_appended", bytes_appended},
      {"committed_block_ids", committed},
      {"atomicity", "per_block"},
  };
}

}  // namespace qel::business
