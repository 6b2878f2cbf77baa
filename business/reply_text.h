#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "protocol/error_code.h"
#include "business/request.h"

namespace qel::business {

// The wire text of one reply: compact, keys in sorted order, non-ASCII as
// UTF-8. A string that is not well-formed UTF-8 is written with U+FFFD in
// place of its bad bytes, so a reply can never fail to serialise. Any thread.
std::string reply_text(const nlohmann::json& reply);

// `text` when it is well-formed UTF-8, else its bytes with each bad sequence
// replaced by U+FFFD. For ids copied from a request into a reply.
std::string utf8_safe(const std::string& text);

// Sends make_error_response(code, action, block_id, no request id, no batch
// id, details, "v3") as the last reply of `session`, the request. Any thread.
void send_error_reply(const std::shared_ptr<Request>& session,
                      protocol::ErrorCode code, std::string_view action,
                      const std::string& block_id, const nlohmann::json& details = nullptr);

// Sends make_error_response(code, action, block_id, request_id, batch_id,
// details, "v3") as the last reply of `session`: the error reply of a read or
// write batch. Any thread.
void send_batch_error(const std::shared_ptr<Request>& session,
                      protocol::ErrorCode code, std::string_view action,
                      const std::string& batch_id, const nlohmann::json& details = nullptr,
                      const std::string& block_id = "", const std::string& request_id = "");

// details {"reason": reason}, for the request field rules.
nlohmann::json reason_details(std::string_view reason);

// details {"reason": base64_fault_reason(field, text, decoded), "offset":
// decoded.offset}: the refusal of a body `field` that is not base64.
nlohmann::json base64_refusal_details(std::string_view field, std::string_view text,
                                      const protocol::Base64Decoded& decoded);

// The refusal of a non-empty body `field` that yields no byte: the
// base64 refusal when `text` is not base64, else {"reason": "<field>
// decodes to nothing"}.
nlohmann::json empty_body_details(std::string_view field, std::string_view text);

// The longest reply a peer reads: one running this node reads messages
// under the same limit as this one.
inline constexpr std::size_t kPeerMessageLimit = transport::WsSession::kMaxMessageBytes;

// Refuses PAYLOAD_TOO_LARGE, as the last reply, a reply that would be longer than
// `limit_bytes`, with details {"reason": "reply exceeds the message limit",
// "limit_bytes": limit_bytes} and the members of `more`. Any thread.
void send_reply_too_large(const std::shared_ptr<Request>& session,
                          std::string_view action, const std::string& block_id,
                          std::size_t limit_bytes,
                          const nlohmann::json& more = nlohmann::json::object());

}  // namespace qel::business
