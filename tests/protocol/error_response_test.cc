/*
 * Pins the JSON error reply, most of it as exact text. make_error_response combines a code, the
 * request's ids and optional details, and replaces text that is not UTF-8 before the reply is
 * serialised. The ids come either as separate strings or from named_request_ids, which picks them
 * out of a request; put_request_ids adds such ids to a reply that exists already. Both ways have
 * to give the same text, which the last test compares directly.
 */
#include "protocol/error_response.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::protocol {
namespace {

using nlohmann::json;

// Comparing text is stable because nlohmann::json keeps object keys sorted and dump without
// arguments writes no spaces. By default dump also throws on invalid UTF-8, so the cases with bad
// bytes pass only if these were replaced beforehand.
std::string reply_text(ErrorCode code, std::string_view action, const std::string& block_id,
                       const std::string& request_id, const std::string& batch_id,
                       const json& details, std::string_view protocol = "v3") {
  return make_error_response(code, action, block_id, request_id, batch_id, details, protocol)
      .dump();
}

// Empty ids mean that the key is left out of the reply, whereas an empty action or protocol is
// written as an empty string. Null details mean that the caller gave none.
struct ReplyCase {
  const char* label;
  ErrorCode code;
  std::string action;
  std::string block_id;
  std::string request_id;
  std::string batch_id;
  json details;
  std::string protocol;
  std::string expected;
};

class ErrorReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ErrorReply, SerialisesToTheExactWireText) {
  const auto& c = GetParam();
  EXPECT_EQ(reply_text(c.code, c.action, c.block_id, c.request_id, c.batch_id, c.details,
                       c.protocol),
            c.expected);
}

// The substitute for invalid UTF-8 depends on the place: unknown for the action, invalid for an
// id, v3 for the protocol and <invalid-utf8> for a string inside the details. Objects without a
// reason, and null, get one made from the code's name, so BLOCK_ID_INVALID becomes "block id
// invalid"; details that are a plain string stay as they are. The bytes C0 AF are an overlong form
// and ED A0 80 is a surrogate, both malformed although they look like multi-byte sequences.
INSTANTIATE_TEST_SUITE_P(
    Replies, ErrorReply,
    ::testing::Values(
        ReplyCase{"standby_write_refusal", ErrorCode::SERVICE_UNAVAILABLE, "write", "", "", "",
                  json{{"slot_role", "standby"},
                       {"reason", "slot_not_accepting_mutations"},
                       {"slot", "single"}},
                  "v3",
                  R"({"action":"write","error":{"code":"SERVICE_UNAVAILABLE","details":{"reason":"slot_not_accepting_mutations","slot":"single","slot_role":"standby"},"message":"Сервис перегружен"},"protocol":"v3","status":"error"})"},
        ReplyCase{"all_ids_sorted", ErrorCode::CONFLICT, "write", "00112233aabbccdd", "r1", "b1",
                  nullptr, "v3",
                  R"({"action":"write","batch_id":"b1","block_id":"00112233aabbccdd","error":{"code":"CONFLICT","details":{"reason":"conflict"},"message":"CAS-конфликт размера блока"},"protocol":"v3","request_id":"r1","status":"error"})"},
        ReplyCase{"invalid_action_and_block_id", ErrorCode::BLOCK_ID_INVALID, "\xFF", "\xC0\xAF",
                  "", "", nullptr, "v3",
                  R"({"action":"unknown","block_id":"invalid","error":{"code":"BLOCK_ID_INVALID","details":{"reason":"block id invalid"},"message":"Некорректный block_id"},"protocol":"v3","status":"error"})"},
        ReplyCase{"empty_action_and_protocol_kept", ErrorCode::INVALID_INPUT, "", "", "", "",
                  nullptr, "",
                  R"({"action":"","error":{"code":"INVALID_INPUT","details":{"reason":"invalid input"},"message":"Некорректные поля запроса"},"protocol":"","status":"error"})"},
        ReplyCase{"invalid_protocol_and_ids", ErrorCode::INVALID_INPUT, "read", "", "\xFF", "\xED\xA0\x80",
                  nullptr, "\xFE",
                  R"({"action":"read","batch_id":"invalid","error":{"code":"INVALID_INPUT","details":{"reason":"invalid input"},"message":"Некорректные поля запроса"},"protocol":"v3","request_id":"invalid","status":"error"})"},
        ReplyCase{"empty_object_details", ErrorCode::INVALID_INPUT, "read", "", "", "",
                  json::object(), "v3",
                  R"({"action":"read","error":{"code":"INVALID_INPUT","details":{"reason":"invalid input"},"message":"Некорректные поля запроса"},"protocol":"v3","status":"error"})"},
        ReplyCase{"string_details", ErrorCode::IO_ERROR, "read", "", "", "", json("disk"), "v3",
                  R"({"action":"read","error":{"code":"IO_ERROR","details":"disk","message":"Ошибка файловой системы"},"protocol":"v3","status":"error"})"},
        ReplyCase{"array_details_with_surrogate", ErrorCode::INVALID_PAYLOAD, "read", "", "", "",
                  json{{"items", json::array({"ok", "\xED\xA0\x80"})}}, "v3",
                  R"({"action":"read","error":{"code":"INVALID_PAYLOAD","details":{"items":["ok","<invalid-utf8>"],"reason":"invalid payload"},"message":"Некорректный payload"},"protocol":"v3","status":"error"})"},
        ReplyCase{"zero_byte_request_id_escaped", ErrorCode::INVALID_INPUT, "read", "",
                  std::string("a\0b", 3), "", nullptr, "v3",
                  R"({"action":"read","error":{"code":"INVALID_INPUT","details":{"reason":"invalid input"},"message":"Некорректные поля запроса"},"protocol":"v3","request_id":"a\u0000b","status":"error"})"},
        ReplyCase{"out_of_range_code", static_cast<ErrorCode>(1000), "read", "", "", "", nullptr,
                  "v3",
                  R"({"action":"read","error":{"code":"INTERNAL_ERROR","details":{"reason":"internal error"},"message":"Внутренняя ошибка сервера"},"protocol":"v3","status":"error"})"}),
    [](const auto& info) { return std::string(info.param.label); });

// Every refusal says why: a caller with nothing more particular to say gets
// the code's name as words; its own reason is kept.
TEST(ErrorReplyDetails, ReasonIsTheCallersElseTheCodesName) {
  // The outer parentheses around the expected value keep the commas inside its braces from being
  // read as further macro arguments.
  EXPECT_EQ(make_error_response(ErrorCode::BLOCK_NOT_FOUND, "read", "", "", "", nullptr, "v3")
                ["error"]["details"],
            (json{{"reason", "block not found"}}));
  // The caller's other fields, such as current_size, must come through next to the reason.
  EXPECT_EQ(make_error_response(ErrorCode::CONFLICT, "read", "", "", "",
                                json{{"reason", "mine"}, {"current_size", 3}}, "v3")
                ["error"]["details"],
            (json{{"reason", "mine"}, {"current_size", 3}}));
}

TEST(ErrorReplyDetails, TwoInvalidKeysBecomeOneEntryWithTheLastValue) {
  // Both keys are malformed and map to invalid_utf8_key, so they collide. Keys are visited in
  // sorted order and C0 comes before F8, which is why the value "last" is the one that remains.
  json details = json::object();
  details["\xC0\x80"] = "first";
  details["\xF8"] = "last";
  auto reply = make_error_response(ErrorCode::INVALID_INPUT, "read", "", "", "", details, "v3");
  EXPECT_EQ(reply["error"]["details"],
            (json{{"invalid_utf8_key", "last"}, {"reason", "invalid input"}}));
}

// What a refusal echoes of its request: the three ids where they are
// strings, made UTF-8 safe; ids the reply carries already stay.
TEST(RequestIdsEcho, StringIdsOfTheRequestAreAddedToTheReply) {
  // expected_ids is the whole reply after the call, so a surplus key fails as well. The array case
  // holds the text block_id as an element, not as a key, and must yield nothing.
  const struct {
    const char* label;
    json request;
    json reply_before;
    json expected_ids;
  } cases[] = {
      {"all three", {{"block_id", "b"}, {"request_id", "r"}, {"batch_id", "t"}}, json::object(),
       {{"block_id", "b"}, {"request_id", "r"}, {"batch_id", "t"}}},
      {"numbers and empty texts are not ids",
       {{"block_id", 1}, {"request_id", ""}, {"batch_id", json::array({"t"})}},
       json::object(), json::object()},
      {"not an object", json::array({"block_id", "b"}), json::object(), json::object()},
      {"a text that is not UTF-8", {{"request_id", "\xFF"}}, json::object(),
       {{"request_id", "invalid"}}},
      {"the reply's own id stays", {{"block_id", "from-request"}}, {{"block_id", "own"}},
       {{"block_id", "own"}}},
  };
  for (const auto& c : cases) {
    // The case is const and put_request_ids changes its argument, so it works on a copy.
    json reply = c.reply_before;
    // An id that the reply has already wins: with own in the reply and from-request in the
    // request, own stays.
    put_request_ids(reply, named_request_ids(c.request));
    EXPECT_EQ(reply, c.expected_ids) << c.label;
  }
  // The request here has no request_id, and that has to look the same as passing an empty string
  // for it: the key is absent from both texts.
  EXPECT_EQ(make_error_response(ErrorCode::CONFLICT, "write",
                                named_request_ids({{"block_id", "b"}, {"batch_id", "t"}}),
                                nullptr, "v3")
                .dump(),
            reply_text(ErrorCode::CONFLICT, "write", "b", "", "t", nullptr));
}

}  // namespace
}  // namespace qel::protocol
