/*
 * Feeds raw request text to parse_request and checks the whole result, on failure down to the
 * exact bytes of the reply. Two parameterized suites carry most of the load: each row of a table
 * is one request, and a single test body runs the same checks on it. Rejected rows compare the
 * error code and the serialized reply, built by the constants and helper functions above the
 * table. Accepted rows compare the message type and the parsed object. Two plain tests at the end
 * cover repeated keys and extreme nesting, which need no exact reply.
 */
#include "protocol/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::protocol {
namespace {

using nlohmann::json;

// One request that must be refused. The label becomes part of the test's name, so it has to be
// unique in the table and hold only letters, digits and underscores.
struct RejectCase {
  const char* label;
  std::string text;
  ErrorCode code;
  // Compared with dump() byte for byte. nlohmann::json writes object keys in sorted order and
  // without spaces, so the literals must list their keys alphabetically too.
  std::string expected_reply;
};

class ParseRequestRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ParseRequestRejects, WithTheExactErrorReply) {
  const auto& c = GetParam();
  const auto result = parse_request(c.text);
  EXPECT_FALSE(result.ok);
  // A refused request has no type even when its action is a known one: "read" with protocol "v2"
  // still gives Unknown.
  EXPECT_EQ(result.type, MessageType::Unknown);
  // The message stays null on failure, so a caller that forgets to look at ok finds no
  // half-checked fields.
  EXPECT_TRUE(result.message.is_null());
  EXPECT_EQ(result.error, c.code);
  EXPECT_EQ(result.error_response.dump(), c.expected_reply);
}

const std::string kInvalidJson =
    R"({"action":"unknown","error":{"code":"INVALID_INPUT","details":{"reason":"invalid JSON"},"message":"Некорректные поля запроса"},"protocol":"v3","status":"error"})";
const std::string kNotObject =
    R"({"action":"unknown","error":{"code":"INVALID_INPUT","details":{"reason":"expected JSON object"},"message":"Некорректные поля запроса"},"protocol":"v3","status":"error"})";
const std::string kBadAction =
    R"({"action":"unknown","error":{"code":"INVALID_REQUEST","details":{"reason":"missing or invalid 'action' field"},"message":"Семантически невалидный запрос"},"protocol":"v3","status":"error"})";

// Builds the reply by pasting the action in as it stands. No JSON escaping is done, so pass only
// text that needs none. unknown_action("Ping") starts with {"action":"Ping", which shows that the
// reply echoes the client's own spelling.
std::string unknown_action(const std::string& action) {
  return R"({"action":")" + action +
         R"(","error":{"code":"INVALID_REQUEST","details":{"reason":"unknown action"},"message":"Семантически невалидный запрос"},"protocol":"v3","status":"error"})";
}
// The raw string has the delimiter x because the text holds a parenthesis followed by a quote,
// after "PQ-only", which would end a plain raw literal early. The backslashes before the inner
// quotes are kept as written and match the escaping that dump() produces.
std::string wrong_protocol(const std::string& action) {
  return R"({"action":")" + action +
         R"x(","error":{"code":"UNSUPPORTED_PROTOCOL","details":{"reason":"method requires \"protocol\":\"v3\" (PQ-only)"},"message":"Только Protocol v3 поддерживается"},"protocol":"v3","status":"error"})x";
}
// Shares its error code with wrong_protocol; just the reason tells a client that the tag was
// absent rather than different.
std::string missing_protocol(const std::string& action) {
  return R"({"action":")" + action +
         R"(","error":{"code":"UNSUPPORTED_PROTOCOL","details":{"reason":"method requires explicit protocol version"},"message":"Только Protocol v3 поддерживается"},"protocol":"v3","status":"error"})";
}

// The only one of these replies with a "field" entry in its details, and its code is INVALID_INPUT
// instead of UNSUPPORTED_PROTOCOL.
std::string protocol_of_wrong_type(const std::string& action) {
  return R"({"action":")" + action +
         R"(","error":{"code":"INVALID_INPUT","details":{"field":"protocol","reason":"protocol must be a string"},"message":"Некорректные поля запроса"},"protocol":"v3","status":"error"})";
}

// Rows follow the order in which the checks win: syntax, then object, then action, then protocol.
// {"action":"delete"} lacks a protocol as well, yet the reply is "unknown action", so the action
// is judged first. The bytes ED A0 80 would encode a surrogate, which UTF-8 forbids, and they
// spoil the whole text though they sit in a member nobody asked for.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseRequestRejects,
    ::testing::Values(
        RejectCase{"empty_text", "", ErrorCode::INVALID_INPUT, kInvalidJson},
        RejectCase{"lone_brace", "{", ErrorCode::INVALID_INPUT, kInvalidJson},
        RejectCase{"trailing_text", R"({"action":"ping"} x)", ErrorCode::INVALID_INPUT,
                   kInvalidJson},
        RejectCase{"two_objects", R"({"action":"ping"}{"action":"ping"})",
                   ErrorCode::INVALID_INPUT, kInvalidJson},
        RejectCase{"comment", R"({"action":"ping"} // hi)", ErrorCode::INVALID_INPUT,
                   kInvalidJson},
        RejectCase{"invalid_utf8_action", "{\"action\":\"pi\xFFng\"}", ErrorCode::INVALID_INPUT,
                   kInvalidJson},
        RejectCase{"surrogate_in_other_member", "{\"action\":\"ping\",\"x\":\"\xED\xA0\x80\"}",
                   ErrorCode::INVALID_INPUT, kInvalidJson},
        // Nesting deeper than any reader accepts reads as malformed text.
        RejectCase{"deeply_nested_member",
                   R"({"action":"ping","x":)" + std::string(1000, '[') + std::string(1000, ']') +
                       "}",
                   ErrorCode::INVALID_INPUT, kInvalidJson},
        RejectCase{"empty_array", "[]", ErrorCode::INVALID_INPUT, kNotObject},
        RejectCase{"string", R"("ping")", ErrorCode::INVALID_INPUT, kNotObject},
        RejectCase{"number", "5", ErrorCode::INVALID_INPUT, kNotObject},
        RejectCase{"null", "null", ErrorCode::INVALID_INPUT, kNotObject},
        RejectCase{"no_action", R"({"protocol":"v3"})", ErrorCode::INVALID_REQUEST, kBadAction},
        RejectCase{"numeric_action", R"({"action":5})", ErrorCode::INVALID_REQUEST, kBadAction},
        RejectCase{"null_action", R"({"action":null})", ErrorCode::INVALID_REQUEST, kBadAction},
        RejectCase{"capitalised_ping", R"({"action":"Ping"})", ErrorCode::INVALID_REQUEST,
                   unknown_action("Ping")},
        RejectCase{"unknown_without_protocol", R"({"action":"delete"})",
                   ErrorCode::INVALID_REQUEST, unknown_action("delete")},
        RejectCase{"unknown_named_unknown", R"({"action":"unknown","protocol":"v3"})",
                   ErrorCode::INVALID_REQUEST, unknown_action("unknown")},
        RejectCase{"read_uppercase_v3", R"({"action":"read","protocol":"V3"})",
                   ErrorCode::UNSUPPORTED_PROTOCOL, wrong_protocol("read")},
        RejectCase{"read_v2", R"({"action":"read","protocol":"v2"})",
                   ErrorCode::UNSUPPORTED_PROTOCOL, wrong_protocol("read")},
        RejectCase{"read_empty_protocol", R"({"action":"read","protocol":""})",
                   ErrorCode::UNSUPPORTED_PROTOCOL, wrong_protocol("read")},
        RejectCase{"read_padded_protocol", R"({"action":"read","protocol":" v3 "})",
                   ErrorCode::UNSUPPORTED_PROTOCOL, wrong_protocol("read")},
        // A tag of another type is refused naming it, not read as absent.
        RejectCase{"read_numeric_protocol", R"({"action":"read","protocol":3})",
                   ErrorCode::INVALID_INPUT, protocol_of_wrong_type("read")},
        RejectCase{"read_without_protocol", R"({"action":"read"})",
                   ErrorCode::UNSUPPORTED_PROTOCOL, missing_protocol("read")},
        RejectCase{"sync_null_protocol", R"({"action":"sync_head","protocol":null})",
                   ErrorCode::INVALID_INPUT, protocol_of_wrong_type("sync_head")},
        RejectCase{"sync_without_protocol", R"({"action":"sync_head"})",
                   ErrorCode::UNSUPPORTED_PROTOCOL, missing_protocol("sync_head")}),
    [](const auto& info) { return std::string(info.param.label); });

// One request that must be accepted, with the type its action maps to. The label follows the same
// naming rule as in RejectCase.
struct AcceptCase {
  const char* label;
  std::string text;
  MessageType type;
};

class ParseRequestAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ParseRequestAccepts, WithTheActionAndTheWholeObject) {
  const auto& c = GetParam();
  const auto result = parse_request(c.text);
  // Stops here on a refusal and prints the reply, since the checks below would only add noise.
  ASSERT_TRUE(result.ok) << result.error_response.dump();
  EXPECT_EQ(result.type, c.type);
  // Compares parsed values, not text, so spaces around the object and the order of its keys make
  // no difference.
  EXPECT_EQ(result.message, json::parse(c.text));
  EXPECT_TRUE(result.error_response.is_null());
}

// Ping and signup pass with protocol "v2" and even 7, so the tag is not checked for them, while
// the reject table shows that read and sync_head demand it. The unknown member x in the read row
// must survive into the message.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseRequestAccepts,
    ::testing::Values(
        AcceptCase{"ping_bare", R"({"action":"ping"})", MessageType::Ping},
        AcceptCase{"ping_other_protocol", R"({"action":"ping","protocol":"v2"})",
                   MessageType::Ping},
        AcceptCase{"signup_numeric_protocol", R"({"action":"signup","protocol":7})",
                   MessageType::Signup},
        AcceptCase{"heartbeat", R"({"action":"heartbeat"})", MessageType::Heartbeat},
        AcceptCase{"get_wallet_id", R"({"action":"get_wallet_id"})", MessageType::GetWalletId},
        AcceptCase{"read_v3_with_extras",
                   R"( {"action":"read","protocol":"v3","block_id":"0123456789abcdef","x":[1,2]} )",
                   MessageType::Read},
        AcceptCase{"sync_lease_observe", R"({"protocol":"v3","action":"sync_lease_observe"})",
                   MessageType::SyncLeaseObserve}),
    [](const auto& info) { return std::string(info.param.label); });

// Type and message must agree on which duplicate wins. If the type came from "read" and the
// message said "write", later code could act on one action while reading the other.
TEST(ParseRequest, TheLastOfRepeatedKeysCounts) {
  const auto result = parse_request(R"({"action":"read","action":"write","protocol":"v3"})");
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.type, MessageType::Write);
  EXPECT_EQ(result.message["action"], "write");
}

// Guards against a parser that recurses once per bracket and runs out of stack. The first text is
// an array, so it would be refused for its depth or for not being an object; both give
// INVALID_INPUT, and the exact reply is left unchecked.
TEST(ParseRequest, DeeplyNestedInputIsRejectedOrAcceptedWithoutCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_request(deep).error, ErrorCode::INVALID_INPUT);
  const std::string unclosed = R"({"action":"ping","x":)" + std::string(100000, '[');
  EXPECT_EQ(parse_request(unclosed).error, ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace qel::protocol
