#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/error_code.h"

namespace qel::protocol {

// Builds the one error reply of the protocol:
//   {"action","batch_id"?,"block_id"?,"error":{"code","details"?,"message"},
//    "protocol","request_id"?,"status":"error"}
// Empty ids give no key; a null details value gives no "details" (any other
// JSON value is copied through sanitize_json). Every text that is not
// well-formed UTF-8 is replaced ("unknown" for the action, "v3" for the
// protocol, "invalid" for ids), so dump() of the result never throws.
// The caller serialises, sends and, when it wants, closes with
// error_code_close_code(code). Pure; any thread.
nlohmann::json make_error_response(ErrorCode code, std::string_view action,
                                   const std::string& block_id,
                                   const std::string& request_id,
                                   const std::string& batch_id,
                                   const nlohmann::json& details,
                                   std::string_view protocol);

}  // namespace qel::protocol
