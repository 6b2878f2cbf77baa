#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/error_code.h"

namespace qel::protocol {

// The reason a refusal gets when its caller gives none: the code's name as
// words ("block not found"). Pure; any thread.
std::string default_error_reason(ErrorCode code);

// Builds the one error reply of the protocol:
//   {"action","batch_id"?,"block_id"?,"error":{"code","details"?,"message"},
//    "protocol","request_id"?,"status":"error"}
// Empty ids give no key; details are copied through sanitize_json, and a
// null details value or an object without "reason" gets "reason":
// default_error_reason(code), so every refusal says why. Every text that is
// not well-formed UTF-8 is replaced ("unknown" for the action, "v3" for the
// protocol, "invalid" for ids), so dump() of the result never throws.
// The caller serialises, sends and, when it wants, closes with
// error_code_close_code(code). Pure; any thread.
nlohmann::json make_error_response(ErrorCode code, std::string_view action,
                                   const std::string& block_id,
                                   const std::string& request_id,
                                   const std::string& batch_id,
                                   const nlohmann::json& details,
                                   std::string_view protocol);

// The ids a request named. A refusal echoes them so that a client with
// several requests in flight can tell which one was refused.
struct RequestIds {
  std::string block_id;
  std::string request_id;
  std::string batch_id;
};

// The request's "block_id", "request_id" and "batch_id", each where it is a
// string; empty otherwise (a number, a missing key, a request that is not
// an object). Pure; any thread.
RequestIds named_request_ids(const nlohmann::json& request);

// Adds to `reply` each id of `ids` that is not empty and that the reply does
// not carry yet, made UTF-8 safe as make_error_response does. Pure; any
// thread.
void put_request_ids(nlohmann::json& reply, const RequestIds& ids);

// make_error_response with the ids a request named.
nlohmann::json make_error_response(ErrorCode code, std::string_view action,
                                   const RequestIds& ids, const nlohmann::json& details,
                                   std::string_view protocol);

}  // namespace qel::protocol
