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

TEST(LogSafe, EscapesControlBytesOnly) {
  EXPECT_EQ(log_safe("batch-1"), "batch-1");
  EXPECT_EQ(log_safe("a\nappend_batch[x]: forged"), "a\\x0aappend_batch[x]: forged");
  EXPECT_EQ(log_safe(std::string("\0\r\t\x1b\x7f", 5)), "\\x00\\x0d\\x09\\x1b\\x7f");
  EXPECT_EQ(log_safe("пакет"), "пакет");
}

}  // namespace
}  // namespace qel::business
