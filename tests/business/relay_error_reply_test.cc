#include "business/relay_error_reply.h"

#include <gtest/gtest.h>

namespace qel::business {
namespace {

using protocol::ErrorCode;

TEST(RelayErrorReply, CodeMappingsForValidationAndNonce) {
  struct Case {
    std::string relay_code;
    ErrorCode validate;
    ErrorCode nonce;
  };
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

TEST(RelayErrorReply, MessageIsShownOnlyWhenPrintableAscii) {
  struct Case {
    std::string message;
    int status;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"connection refused", 0, "connection refused"},
      {"", 403, ""},
      {"bad \x80 byte", 403, "HTTP 403"},
      {"bad \x80 byte", 0, "relay returned non-UTF8 error"},
      {"caf\xc3\xa9", 500, "HTTP 500"},
      {"tab\there", 0, "relay returned non-UTF8 error"},
      {"line\n", -1, "relay returned non-UTF8 error"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_error_text(c.message, c.status), c.shown);
}

TEST(RelayErrorReply, ReplyCarriesRelayCodeAndSafeText) {
  const auto reply = make_relay_error_reply(ErrorCode::NONCE_INVALID, "read", "0123456789abcdef",
                                            "NONCE_EXPIRED", "expired \xff", 401);
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"status":"error","protocol":"v3","action":"read",
      "block_id":"0123456789abcdef","error":{"code":"NONCE_INVALID",
      "message":")" + std::string(protocol::error_code_message(ErrorCode::NONCE_INVALID)) +
                                         R"(","details":{"reason":"nonce invalid","relay_error":"HTTP 401",
      "relay_code":"NONCE_EXPIRED"}}})"));
}

}  // namespace
}  // namespace qel::business
