#pragma once

// The check of one write batch item, the same on both transfers (inline
// base64 and binary chunks): what an item must name and carry before the
// batch is taken. Pure; none throws on client input; any thread.

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/error_code.h"

namespace qel::business {

enum class WriteBatchTransfer { inline_base64, binary_chunks };

// The source name of the billing checks: "json_b64" or "binary_chunks".
const char* write_batch_transfer_name(WriteBatchTransfer transfer);

struct WriteItemRefusal {
  protocol::ErrorCode code = protocol::ErrorCode::INVALID_INPUT;
  // Always names the item: "reason" ("requests[<i>]. ..."), "item_index",
  // and "item_id" / "block_id" when the item gives them as texts.
  nlohmann::json details;
};

// Why entry `index` of "requests" cannot be taken, or nothing. In order:
// "request_id", "block_id" and "nonce_id" non-empty texts ("data_b64" too
// inline); binary: both ids short enough for a frame (255 bytes) and
// "bytes" above 0; a "request_id" no earlier item has (`earlier_ids`);
// the signed fields as every signed request's (signed_fields_fault, a
// signature required); then the billing wallet ids. Every refusal but the
// crypto profile's (UNSUPPORTED_PROTOCOL) is INVALID_INPUT.
std::optional<WriteItemRefusal> check_write_item(const nlohmann::json& entry, std::size_t index,
                                                 WriteBatchTransfer transfer,
                                                 const std::set<std::string>& earlier_ids);

}  // namespace qel::business
