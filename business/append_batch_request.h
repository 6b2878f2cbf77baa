#pragma once

// The "append_batch" request: its header values and its block entries with
// their checks. Pure functions apart from the blocklist gate the caller
// passes in; none throws on client input; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "business/append_batch_stream.h"
#include "business/append_entries_request.h"

namespace qel::business {

struct AppendBatchHeader {
  std::string batch_id;
  std::string nonce_id;
  std::string protocol = "v3";
  std::uint64_t total_bytes = 0;
  std::uint32_t records_count = 0;  // a count past 32 bits is refused at parsing
};

AppendBatchHeader read_append_batch_header(const nlohmann::json& request);

// True to let the block through; false when the gate refused it and has
// answered the client itself.
using BlockGate = std::function<bool(const std::string& block_id)>;

struct AppendBatchBlocks {
  std::vector<AppendBatchStream::BlockState> blocks;  // when nothing refused
  std::optional<AppendRefusal> refusal;
  std::string refused_block_id;  // the entry a refusal is about, if any
  bool gate_refused = false;     // the gate answered; send nothing more
};

// Reads "blocks" in array order: an entry without a block id is refused
// INVALID_INPUT naming it ("blocks[<i>].block_id is required",
// "item_index"), one whose id is not 16 lowercase hexadecimal characters
// BLOCK_ID_INVALID the same way; each other one passes the gate, then the
// flag and meta-chain checks. Then
// an empty list, and a declared total above max_append_batch_bytes, are
// refused. The first refusal ends the reading with nothing kept.
AppendBatchBlocks read_append_batch_blocks(const nlohmann::json& request,
                                           std::uint64_t total_bytes,
                                           std::uint64_t max_append_batch_bytes,
                                           const BlockGate& gate);

}  // namespace qel::business
