#pragma once

// The text messages of a read batch and the rules that pick an item's error
// code. Pure; any thread. Every builder returns a JSON object for
// reply_text().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "business/read_batch_stream.h"
#include "protocol/error_code.h"
#include "relay/relay_result.h"
#include "storage/storage_records.h"

namespace qel::business {

// The action name of the batch's replies and log lines.
inline constexpr const char* kReadBatch = "read_batch";

// What names an item in its messages.
struct ReadItemNames {
  std::string protocol;
  std::string batch_id;
  std::string item_id;
  std::string block_id;
};

// "read_batch_ready": the transfer parameters, sent once the batch is
// accepted.
nlohmann::json make_read_batch_ready(const std::string& protocol, const std::string& batch_id,
                                     std::uint64_t max_items, std::uint64_t max_chunk_data_bytes,
                                     bool binary_chunks_preferred);

// "read_batch_item_begin" of a streaming item, from the block info;
// "free_bytes" is what `max_block_bytes` leaves (0 when the block is at or
// above it).
nlohmann::json make_read_item_begin(const ReadItemNames& names, const storage::BlockInfo& info,
                                    std::uint64_t max_block_bytes);
// The same for a buffered item, from its whole read.
nlohmann::json make_read_item_begin(const ReadItemNames& names,
                                    const storage::ReadResult& result);

// "read_batch_item_error" with `error` (a code name), "error_details"
// {"reason"} and the block's local state from the info or a result's
// manifest.
nlohmann::json make_read_item_error(const ReadItemNames& names, protocol::ErrorCode error,
                                    const storage::BlockInfo& info);
nlohmann::json make_read_item_error(const ReadItemNames& names, protocol::ErrorCode error,
                                    const storage::BlockManifest& manifest);

nlohmann::json make_read_item_end(const ReadItemNames& names, std::uint64_t bytes);
nlohmann::json make_read_batch_complete(const std::string& protocol, const std::string& batch_id);

// The NONCE_INVALID reply when the relay does not confirm the batch's
// nonce, whatever failed (a refusal or an outage): relay_refusal_details
// and, when an HTTP answer came, "http_status".
nlohmann::json make_read_batch_nonce_refusal(const std::string& batch_id,
                                             const relay::RelayResult& result);

// Why a streaming item cannot open, or nullopt when it can: a store that
// could not look (queue full, failed job) gives its own code; a missing
// block or an ill-formed id BLOCK_NOT_FOUND; sync status "conflict"
// BLOCK_DIVERGED, "quarantined" BLOCK_QUARANTINED.
std::optional<protocol::ErrorCode> streaming_open_error(const storage::BlockInfo& info);

// Why a range read of `item` at `offset` for `length` bytes cannot become a
// frame, or nullopt when it can. A block whose version differs from the one
// the item announced, or that no longer holds the bytes asked for (fewer
// bytes, or an offset now past its end), gives CONFLICT: one item never
// carries bytes of two versions. Other failures give the store's code.
std::optional<protocol::ErrorCode> range_read_error(const ReadBatchStream::Item& item,
                                                    std::uint64_t length,
                                                    const storage::ReadRangeResult& result);

}  // namespace qel::business
