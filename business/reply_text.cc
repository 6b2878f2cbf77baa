/*
 * Builds the wire text and the error details of replies, and sends error replies through the
 * request's refuse. The two plain senders differ only in the ids they pass on. The details helpers
 * return small JSON objects that a caller hands to one of those senders, and send_reply_too_large
 * does both steps itself.
 */
#include "business/reply_text.h"

#include "json_input/bounded_json.h"
#include "protocol/error_response.h"
#include "protocol/json_safe.h"

namespace qel::business {

std::string reply_text(const nlohmann::json& reply) {
  // Indent -1 keeps the text on one line, and false leaves non-ASCII characters unescaped. The
  // replace handler matters because the default one throws on bad UTF-8.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string utf8_safe(const std::string& text) {
  if (protocol::is_well_formed_utf8(text)) return text;
  // Round-trip through the JSON writer's replacing mode, then unquote.
  const nlohmann::json parsed = json_input::parse_bounded_json(reply_text(nlohmann::json(text)));
  // The parse turns the quoted, escaped text back into a plain string. Should it yield anything
  // but a string, the result is empty.
  return parsed.is_string() ? parsed.get<std::string>() : std::string();
}

void send_error_reply(const std::shared_ptr<Request>& session,
                      protocol::ErrorCode code, std::string_view action,
                      const std::string& block_id, const nlohmann::json& details) {
  session->refuse(code,
                  protocol::make_error_response(code, action, block_id, "", "", details, "v3"));
}

void send_batch_error(const std::shared_ptr<Request>& session,
                      protocol::ErrorCode code, std::string_view action,
                      const std::string& batch_id, const nlohmann::json& details,
                      const std::string& block_id, const std::string& request_id) {
  session->refuse(
      code,
      protocol::make_error_response(code, action, block_id, request_id, batch_id, details, "v3"));
}

nlohmann::json reason_details(std::string_view reason) { return {{"reason", reason}}; }

nlohmann::json base64_refusal_details(std::string_view field, std::string_view text,
                                      const protocol::Base64Decoded& decoded) {
  return {{"reason", protocol::base64_fault_reason(field, text, decoded)},
          {"offset", decoded.offset}};
}

nlohmann::json empty_body_details(std::string_view field, std::string_view text) {
  const protocol::Base64Decoded decoded = protocol::base64_decode(text);
  // Decoded again here only to tell the two refusals apart: a decoding fault is reported with its
  // offset, while a valid text reaches the line below.
  if (!decoded.ok()) return base64_refusal_details(field, text, decoded);
  return reason_details(std::string(field) + " decodes to nothing");
}

void send_reply_too_large(const std::shared_ptr<Request>& session,
                          std::string_view action, const std::string& block_id,
                          std::size_t limit_bytes, const nlohmann::json& more) {
  nlohmann::json details = more;
  // Set after the copy, so these two members win over members of the same name in `more`.
  details["reason"] = "reply exceeds the message limit";
  details["limit_bytes"] = limit_bytes;
  send_error_reply(session, protocol::ErrorCode::PAYLOAD_TOO_LARGE, action, block_id, details);
}

}  // namespace qel::business
