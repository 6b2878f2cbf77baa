/*
 * Pins down how a raw HTTPS answer becomes the result a caller sees. Classification looks at
 * whether there was an answer, whether its body is JSON and what its status is, then takes a code
 * and message from error bodies. Texts that are not well-formed UTF-8 are replaced on the way,
 * which the last two groups of tests check directly.
 */
#include "relay/relay_response.h"

#include <gtest/gtest.h>

namespace qel::relay {
namespace {

// Input and expected result of one classification. Status 0 together with an error text stands for
// a request that got no answer.
struct ClassifyCase {
  const char* name;
  int status;
  std::string body;
  std::string error;
  bool ok;
  std::string data;  // expected data dumped
  std::string code;
  std::string message;
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, BuildsTheCallersResult) {
  const ClassifyCase& c = GetParam();
  const RelayResult result = classify_relay_response(HttpsResponse{c.status, c.body, c.error});
  EXPECT_EQ(result.ok, c.ok);
  // Comparing the dumped text tells null, {} and a bare number apart, and shows that error bodies
  // are handed on whole.
  EXPECT_EQ(result.data.dump(), c.data);
  EXPECT_EQ(result.error_code, c.code);
  EXPECT_EQ(result.error_message, c.message);
  EXPECT_EQ(result.http_status, c.status);
}

// An empty body passes as {} for 204 and 304, but is an INVALID_RESPONSE for 200. A 304 that does
// carry JSON is judged by its status and fails. A top-level code wins over the one inside "error";
// a missing, empty or non-string code becomes RELAY_ERROR, and a missing message becomes "HTTP"
// with the status. Code and message fall back separately, so EmptyInnerCode422 still keeps "m".
INSTANTIATE_TEST_SUITE_P(
    Answers, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"NoAnswer", 0, "", "timeout", false, "null", "NETWORK_ERROR", "timeout"},
        ClassifyCase{"Ok", 200, R"({"a":1})", "", true, R"({"a":1})", "", ""},
        ClassifyCase{"OkNull", 200, "null", "", true, "null", "", ""},
        ClassifyCase{"OkNumberWithSpaces", 201, " 7 \n", "", true, "7", "", ""},
        ClassifyCase{"Empty204", 204, "", "", true, "{}", "", ""},
        ClassifyCase{"Empty304", 304, "", "", true, "{}", "", ""},
        ClassifyCase{"Json204", 204, R"({"x":1})", "", true, R"({"x":1})", "", ""},
        ClassifyCase{"Json304IsAnError", 304, "{}", "", false, "{}", "RELAY_ERROR", "HTTP 304"},
        ClassifyCase{"Empty200", 200, "", "", false, "null", "INVALID_RESPONSE",
                     "relay returned non-JSON"},
        ClassifyCase{"Html500", 500, "<html>oops</html>", "", false, "null", "INVALID_RESPONSE",
                     "relay returned non-JSON"},
        ClassifyCase{"Comment", 200, "{} // no", "", false, "null", "INVALID_RESPONSE",
                     "relay returned non-JSON"},
        ClassifyCase{"NestedTooDeep400", 400,
                     R"({"error":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
                     "", false, "null", "INVALID_RESPONSE", "relay returned non-JSON"},
        ClassifyCase{"ErrorObject400", 400,
                     R"({"error":{"code":"SIGNATURE_INVALID","message":"bad sig"}})", "", false,
                     R"({"error":{"code":"SIGNATURE_INVALID","message":"bad sig"}})",
                     "SIGNATURE_INVALID", "bad sig"},
        ClassifyCase{"ErrorStringTopCode403", 403, R"({"code":"FORBIDDEN","error":"no"})", "",
                     false, R"({"code":"FORBIDDEN","error":"no"})", "FORBIDDEN", "no"},
        ClassifyCase{"TopCodeWins409", 409, R"({"code":"TOP","error":{"code":"INNER"}})", "",
                     false, R"({"code":"TOP","error":{"code":"INNER"}})", "TOP", "HTTP 409"},
        ClassifyCase{"NumericCode500", 500, R"({"code":5})", "", false, R"({"code":5})",
                     "RELAY_ERROR", "HTTP 500"},
        ClassifyCase{"EmptyCode145", 145, R"({"code":""})", "", false, R"({"code":""})",
                     "RELAY_ERROR", "HTTP 145"},
        ClassifyCase{"EmptyInnerCode422", 422, R"({"error":{"code":"","message":"m"}})", "",
                     false, R"({"error":{"code":"","message":"m"}})", "RELAY_ERROR", "m"},
        ClassifyCase{"Array502", 502, "[1]", "", false, "[1]", "RELAY_ERROR", "HTTP 502"},
        ClassifyCase{"Redirect301", 301, "{}", "", false, "{}", "RELAY_ERROR", "HTTP 301"}),
    [](const auto& info) { return std::string(info.param.name); });

// The JSON parser itself refuses invalid UTF-8, so a body read off the wire
// never carries it; a body built in memory still must not leak it.
TEST(ParseRelayErrorTest, ReplacesTextsThatAreNotUtf8) {
  // \xC3 must be followed by a continuation byte and \x28 is not one; \xED\xA0\x80 encodes a
  // surrogate, which UTF-8 forbids.
  const nlohmann::json body = {{"code", std::string("\xC3\x28")},
                               {"message", std::string("a\xED\xA0\x80")}};
  // Each text is replaced as a whole: the valid "a" at the start of the message is not kept.
  EXPECT_EQ(parse_relay_error(body, 400),
            std::make_pair(std::string("RELAY_ERROR"), std::string("HTTP 400")));
}

struct Utf8Case {
  const char* name;
  std::string text;
  bool kept;
};

class SanitizeUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

// Text comes back unchanged or is swapped for the fallback; it is never repaired in part.
TEST_P(SanitizeUtf8Test, KeepsOnlyWellFormedText) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(sanitize_utf8(c.text, "FALLBACK"), c.kept ? c.text : "FALLBACK");
}

// The cases sit on both sides of the limits: \xF4\x8F\xBF\xBF is U+10FFFF, the last code point,
// and \xF4\x90\x80\x80 would be the next one. An empty string is well-formed, so it stays empty
// and does not become the fallback.
INSTANTIATE_TEST_SUITE_P(
    Texts, SanitizeUtf8Test,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "plain", true},
                      Utf8Case{"Russian", "Некорректные", true},
                      Utf8Case{"MaxCodePoint", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"AboveMax", "\xF4\x90\x80\x80", false},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"Overlong", "\xC0\xAF", false},
                      Utf8Case{"CutOff", "ok\xC3", false},
                      Utf8Case{"LoneContinuation", "\x80", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::relay
