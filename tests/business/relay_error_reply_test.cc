/*
 * Pins how a relay's failed result becomes the error a client sees. Table-driven tests feed relay
 * codes, messages and HTTP statuses to the mapping helpers one at a time, and the last test checks
 * the whole reply, where the mapped texts meet. The helpers are called directly with plain values
 * or a hand-filled RelayResult, so no relay or session is needed and the tests share no state.
 */
#include "business/relay_error_reply.h"

#include <gtest/gtest.h>

namespace qel::business {
namespace {

using protocol::ErrorCode;

// The same relay code can map differently by path: NETWORK_ERROR gives RELAY_REJECTED when
// validating but NONCE_INVALID for a nonce. FORBIDDEN stays RELAY_REJECTED on both.
TEST(RelayErrorReply, CodeMappingsForValidationAndNonce) {
  struct Case {
    std::string relay_code;
    ErrorCode validate;
    ErrorCode nonce;
  };
  // The last two rows pin the fallback: an empty code and lowercase "forbidden" map like a general
  // relay failure, so codes match by exact case. Were case ignored, "forbidden" would give
  // RELAY_REJECTED in the nonce column.
  const std::vector<Case> cases = {
      {"SIGNATURE_INVALID", ErrorCode::SIGNATURE_INVALID, ErrorCode::NONCE_INVALID},
      {"NONCE_INVALID", ErrorCode::NONCE_INVALID, ErrorCode::NONCE_INVALID},
      {"NONCE_EXPIRED", ErrorCode::NONCE_INVALID, ErrorCode::NONCE_INVALID},
      {"FORBIDDEN", ErrorCode::RELAY_REJECTED, ErrorCode::RELAY_REJECTED},
      {"NETWORK_ERROR", ErrorCode::RELAY_REJECTED, ErrorCode::NONCE_INVALID},
      {"INVALID_RESPONSE", ErrorCode::RELAY_REJECTED, ErrorCode::NONCE_INVALID},
      {"RELAY_ERROR", ErrorCode::RELAY_REJECTED, ErrorCode::NONCE_INVALID},
      {"RETRY_ABORTED", ErrorCode::RELAY_REJECTED, ErrorCode::NONCE_INVALID},
      {"RELAY_TOPOLOGY_UNAVAILABLE", ErrorCode::RELAY_REJECTED, ErrorCode::NONCE_INVALID},
      {"", ErrorCode::RELAY_REJECTED, ErrorCode::NONCE_INVALID},
      {"forbidden", ErrorCode::RELAY_REJECTED, ErrorCode::NONCE_INVALID},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_validate_error_code(c.relay_code), c.validate) << c.relay_code;
    EXPECT_EQ(relay_nonce_error_code(c.relay_code), c.nonce) << c.relay_code;
  }
}

// One rule on every path (reads, writes, signup, the append finishes, read
// batches): valid UTF-8 outside printable ASCII is replaced as well.
TEST(RelayErrorReply, MessageIsShownOnlyWhenPrintableAscii) {
  struct Case {
    std::string message;
    int status;
    std::string shown;
  };
  // An unprintable message is replaced whole, not cleaned byte by byte: by "HTTP 403" when the
  // status is positive, by the fixed text when it is 0 or -1. An empty message has nothing to
  // replace and stays empty even with status 403.
  const std::vector<Case> cases = {
      {"connection refused", 0, "connection refused"},
      {"", 403, ""},
      {"", 0, ""},
      {"bad \x80 byte", 403, "HTTP 403"},
      {"bad \x80 byte", 0, "relay returned non-UTF8 error"},
      {"caf\xc3\xa9", 500, "HTTP 500"},
      {"\xd1\x81\xd0\xb5\xd1\x82\xd1\x8c", 0, "relay returned non-UTF8 error"},
      {"tab\there", 0, "relay returned non-UTF8 error"},
      {"line\n", -1, "relay returned non-UTF8 error"},
      {"\xc0\xaf", 500, "HTTP 500"},                          // overlong "/"
      {"\xed\xa0\x80", 0, "relay returned non-UTF8 error"},    // surrogate
      {"\xf4\x90\x80\x80", 0, "relay returned non-UTF8 error"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(relay_error_text(c.message, c.status), c.shown);
}

TEST(RelayErrorReply, DetailsNameTheRelayCodeAnUnreachableRelayIncluded) {
  struct Case {
    std::string code;
    std::string message;
    int status;
    nlohmann::json details;
  };
  // The last row shows that only the text is filtered: "\xff" with status 502 becomes "HTTP 502",
  // while relay_code passes through unchanged.
  const std::vector<Case> cases = {
      {"NONCE_USED", "used", 403, {{"relay_error", "used"}, {"relay_code", "NONCE_USED"}}},
      {"NETWORK_ERROR", "read: stream truncated", 0,
       {{"relay_error", "read: stream truncated"}, {"relay_code", "NETWORK_ERROR"}}},
      {"RELAY_ERROR", "\xff", 502, {{"relay_error", "HTTP 502"}, {"relay_code", "RELAY_ERROR"}}},
  };
  for (const auto& c : cases) {
    relay::RelayResult result;
    result.error_code = c.code;
    result.error_message = c.message;
    result.http_status = c.status;
    EXPECT_EQ(relay_refusal_details(result), c.details) << c.code;
  }
}

// An answer that could not be read decided nothing, whatever its status; a
// relay's own refusal (a JSON error under 500) did.
TEST(RelayErrorReply, RelayDecidedNothingWithoutAReadableRefusal) {
  struct Case {
    std::string code;
    int status;
    bool decided_nothing;
  };
  // Neither field is enough alone. RELAY_ERROR counts as a decision at 404 but not at 502, and at
  // the same 404 INVALID_RESPONSE still decides nothing.
  const std::vector<Case> cases = {
      {"NETWORK_ERROR", 0, true},
      {"RETRY_ABORTED", 0, true},
      {"RELAY_ERROR", 502, true},
      {"INVALID_RESPONSE", 503, true},
      {"INVALID_RESPONSE", 200, true},
      {"INVALID_RESPONSE", 404, true},
      {"RELAY_ERROR", 404, false},
      {"SIGNATURE_INVALID", 400, false},
      {"FORBIDDEN", 403, false},
  };
  for (const auto& c : cases) {
    relay::RelayResult result;
    result.error_code = c.code;
    result.http_status = c.status;
    EXPECT_EQ(relay_decided_nothing(result), c.decided_nothing) << c.code << " " << c.status;
  }
}

TEST(RelayErrorReply, ReplyCarriesRelayCodeAndSafeText) {
  relay::RelayResult result;
  result.error_code = "NONCE_EXPIRED";
  result.error_message = "expired \xff";
  result.http_status = 401;
  const auto reply =
      make_relay_error_reply(ErrorCode::NONCE_INVALID, "read", "0123456789abcdef", result);
  // Comparing parsed JSON makes key order and whitespace irrelevant. The message comes from
  // error_code_message, so rewording it does not break the test, but it is spliced in unescaped: a
  // quote or backslash there would make the expected text fail to parse. Status 401 turns the
  // unprintable message into "HTTP 401".
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"status":"error","protocol":"v3","action":"read",
      "block_id":"0123456789abcdef","error":{"code":"NONCE_INVALID",
      "message":")" + std::string(protocol::error_code_message(ErrorCode::NONCE_INVALID)) +
                                         R"(","details":{"reason":"nonce invalid","relay_error":"HTTP 401",
      "relay_code":"NONCE_EXPIRED"}}})"));
}

}  // namespace
}  // namespace qel::business
