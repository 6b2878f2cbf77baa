#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/error_code.h"
#include "protocol/message_type.h"

namespace qel::protocol {

// The outcome of parsing one text message: either an accepted request (its
// action and the parsed object) or a finished error reply to send as is.
struct ParseResult {
  bool ok = false;
  MessageType type = MessageType::Unknown;
  nlohmann::json message;         // the request object on success, else null
  nlohmann::json error_response;  // the error reply on failure, else null
  ErrorCode error = ErrorCode::INTERNAL_ERROR;

  static ParseResult success(MessageType type, nlohmann::json message);
  static ParseResult failure(nlohmann::json error_response, ErrorCode code);
};

// Parses one WebSocket text message. Succeeds when the text is one JSON
// object whose "action" is a known action name and, unless the action is
// exempt (signup, heartbeat, ping, get_wallet_id), whose "protocol" is the
// string "v3". Every rejection is a ParseResult with ok false carrying an
// error reply with details {"reason": ...}: INVALID_INPUT for text that is
// not a JSON object (arrays and objects nested deeper than
// json_input::kMaxJsonDepth read as invalid JSON), INVALID_REQUEST for a
// missing, non-string or unknown action, UNSUPPORTED_PROTOCOL for a missing
// protocol tag or another text than "v3", INVALID_INPUT for a member the
// action reads ("protocol" included) that is
// present but not of its type (find_field_fault: details name the "field",
// and the item of a batch; the reply carries the request's "block_id",
// "request_id" and "batch_id" when they are strings). Never throws for bad input; any thread.
ParseResult parse_request(const std::string& text);
// The same checks on a message already parsed by json_input::parse_bounded_json
// (a discarded value is text that was not JSON, or that was refused unread
// because of `unread`, the reason of its INVALID_INPUT reply: see
// json_input::JsonScan::refusal). Takes the value over.
ParseResult check_parsed_request(nlohmann::json request, std::string_view unread = {});

}  // namespace qel::protocol
