/*
 * Checks the one-line text built from a failed relay result, above all what replaces a code or
 * message that is not valid UTF-8.
 */
#include "system/relay_error_text.h"

#include <gtest/gtest.h>

namespace qel::system {
namespace {

TEST(RelayErrorText, Table) {
  struct Row {
    const char* name;
    std::string code;
    std::string message;
    int http_status;
    std::string text;
  };
  // An invalid code becomes RELAY_ERROR, but an empty one is valid and stays empty. An invalid
  // message gives way to the HTTP status if that is not 0, else to a fixed text. \xc0\xaf is an
  // overlong form and \xed\xa0\x80 an encoded surrogate, both forbidden in UTF-8.
  const Row rows[] = {
      {"plain", "NETWORK_ERROR", "timeout", 0, "NETWORK_ERROR: timeout"},
      {"empty_code", "", "oops", 500, ": oops"},
      {"bad_code", "\xff", "oops", 0, "RELAY_ERROR: oops"},
      {"bad_message_with_status", "X", "caf\xc3", 502, "X: HTTP 502"},
      {"bad_message_without_status", "X", "\xc0\xaf", 0, "X: relay returned non-UTF8 error"},
      {"surrogate_message", "X", "\xed\xa0\x80", 404, "X: HTTP 404"},
      {"utf8_message", "X", "ошибка", 0, "X: ошибка"},
  };
  for (const Row& row : rows) {
    relay::RelayResult result;
    result.error_code = row.code;
    result.error_message = row.message;
    result.http_status = row.http_status;
    EXPECT_EQ(relay_error_text(result), row.text) << row.name;
  }
}

}  // namespace
}  // namespace qel::system
