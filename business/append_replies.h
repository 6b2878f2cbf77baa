#pragma once

// The replies of the append actions and the texts they share. Pure
// functions (send_append_error aside); any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "business/append_batch_stream.h"
#include "business/append_stream.h"
#include "protocol/error_code.h"
#include "storage/storage_records.h"
#include "business/request.h"

namespace qel::business {

// Action names of the append requests. Each request's refusals carry its
// own: a refusal met at the commit, after the ready reply, answers the
// finish, not the opening.
inline constexpr const char* kAppendEntriesAction = "append_entries";
inline constexpr const char* kAppendFinishAction = "append_finish";
inline constexpr const char* kAppendBatchAction = "append_batch";
inline constexpr const char* kAppendBatchFinishAction = "append_batch_finish";

// What a meta-chain link may add past storage.max_block_bytes.
inline constexpr std::uint64_t kLegacyMetaRolloverBytes = 4096;
// chunk_size never exceeds this, whatever a frame may carry.
inline constexpr std::uint64_t kAppendChunkSize = 1048576;

// The chunking values every ready reply announces.
struct ChunkSettings {
  std::uint64_t max_block_bytes = 0;
  std::uint64_t max_chunk_data_bytes = 0;
  bool binary_chunks_preferred = false;
};

// Sends, as the last reply, make_error_response(code, action, block_id, no request id,
// batch_id, details, "v3"); empty ids are left out. Any thread.
void send_append_error(const std::shared_ptr<Request>& session,
                       protocol::ErrorCode code, std::string_view action,
                       const std::string& block_id, const std::string& batch_id,
                       const nlohmann::json& details = nullptr);

// "append_ready" for an opened stream and the block's state at opening.
nlohmann::json make_append_ready_reply(const AppendStream& stream, const storage::BlockInfo& info,
                                       const ChunkSettings& chunks);

// "append_complete" (before any replication report) for a stored append.
nlohmann::json make_append_complete_reply(const std::string& protocol,
                                          const std::string& batch_id,
                                          const std::string& block_id,
                                          std::uint64_t append_offset, std::uint64_t bytes,
                                          const storage::AppendResult& result);

// One entry of "blocks_state": the block's state at opening.
nlohmann::json make_batch_block_state(const AppendBatchStream::BlockState& block,
                                      const storage::BlockInfo& info);

// "append_batch_ready" with the block states in their arrival order.
nlohmann::json make_append_batch_ready_reply(const AppendBatchStream& batch,
                                             const nlohmann::json& blocks_state,
                                             const ChunkSettings& chunks);

// "append_batch_complete" once every block's append and quorum succeeded.
nlohmann::json make_append_batch_complete_reply(const std::string& protocol,
                                                const std::string& batch_id,
                                                std::uint64_t bytes_appended,
                                                const std::vector<std::string>& committed);

}  // namespace qel::business
