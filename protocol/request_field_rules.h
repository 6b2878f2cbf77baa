#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/message_type.h"

namespace qel::protocol {

// The type every member the node reads from a request must have, action by
// action and inside each batch item: a member that is present but of
// another type is refused, never read as absent (a condition written as
// "999" would otherwise be dropped and the change made unconditionally).
// Members the node does not read are not looked at; "action" is the
// parser's, and so is the value of "protocol" (a "protocol" that is no text
// is a fault here, for the actions that require it); "crypto_profile" is
// refused by the signed paths themselves.

struct FieldFault {
  // "<path> must be <type>", e.g. "expected_size must be an unsigned
  // integer" or "requests[2].bytes must be an unsigned integer".
  std::string reason;
  // The path of the member: "expected_size", "requests[2].bytes".
  std::string field;
  // Inside a batch item: its position, and its "request_id" and "block_id"
  // when those are strings (else empty).
  std::optional<std::size_t> item_index;
  std::string item_id;
  std::string item_block_id;
};

// The first member of `request` (an object) the node would read as `type`'s
// request that is not of its type, in the order of the action's rules and
// then item by item; nullopt when every read member is absent or of its
// type. Pure; any thread.
std::optional<FieldFault> find_field_fault(MessageType type, const nlohmann::json& request);

// The refusal's details: {"reason", "field"} and, for an item,
// "item_index", "item_id" and "block_id" (the last two when not empty).
nlohmann::json field_fault_details(const FieldFault& fault);

}  // namespace qel::protocol
