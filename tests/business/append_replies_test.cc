// Texts shared by the append replies: the relay error text and the escaping
// of client ids on standard error.

#include <string>

#include <gtest/gtest.h>

#include "business/append_replies.h"

namespace qel::business {
namespace {

struct RelayTextCase {
  std::string message;
  int http_status;
  std::string expected;
};

TEST(AppendRelayErrorText, KeepsUtf8AndFallsBackOtherwise) {
  const std::vector<RelayTextCase> cases = {
      {"nonce expired", 403, "nonce expired"},
      {"", 0, ""},
      {"сеть недоступна\x01", 0, "сеть недоступна\x01"},  // control bytes are valid UTF-8
      {"bad \xff", 403, "HTTP 403"},
      {"bad \xff", 0, "relay returned non-UTF8 error"},
      {"\xc0\xaf", 500, "HTTP 500"},          // overlong "/"
      {"\xed\xa0\x80", 0, "relay returned non-UTF8 error"},  // surrogate
      {"\xf4\x90\x80\x80", 0, "relay returned non-UTF8 error"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    relay::RelayResult result;
    result.error_message = c.message;
    result.http_status = c.http_status;
    EXPECT_EQ(append_relay_error_text(result), c.expected) << c.message;
  }
}

}  // namespace
}  // namespace qel::business
