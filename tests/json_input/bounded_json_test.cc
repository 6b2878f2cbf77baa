#include "json_input/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::json_input {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `depth` arrays, one inside the other, around `inner`.
std::string arrays(std::size_t depth, const std::string& inner = "") {
  return repeat("[", depth) + inner + repeat("]", depth);
}

// `depth` objects, each the member "k" of the one around it.
std::string objects(std::size_t depth) {
  return repeat("{\"k\":", depth - 1) + "{}" + repeat("}", depth - 1);
}

constexpr std::size_t kLimit = kMaxJsonDepth;
const std::string kBom = "\xEF\xBB\xBF";

struct DepthCase {
  const char* label;
  std::string text;
  JsonTail tail;
  std::string value;  // the compact text of the value read; empty: refused
};

class BoundedJsonParse : public ::testing::TestWithParam<DepthCase> {};

TEST_P(BoundedJsonParse, ReadsValuesUpToTheDepthLimitAndRefusesDeeperOnes) {
  const auto& c = GetParam();
  const nlohmann::json value = parse_bounded_json(c.text, c.tail);
  if (c.value.empty()) {
    EXPECT_TRUE(value.is_discarded());
  } else {
    ASSERT_FALSE(value.is_discarded());
    EXPECT_EQ(value.dump(), c.value);
  }
}

constexpr JsonTail kWhole = JsonTail::whitespace_only;
constexpr JsonTail kFirst = JsonTail::ignored;

INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedJsonParse,
    ::testing::Values(
        DepthCase{"arrays_at_limit", arrays(kLimit), kWhole, arrays(kLimit)},
        DepthCase{"arrays_over_limit", arrays(kLimit + 1), kWhole, ""},
        DepthCase{"objects_at_limit", objects(kLimit), kWhole, objects(kLimit)},
        DepthCase{"objects_over_limit", objects(kLimit + 1), kWhole, ""},
        DepthCase{"unclosed_over_limit", repeat("[", kLimit + 1), kWhole, ""},
        DepthCase{"far_over_limit", arrays(400000), kWhole, ""},
        DepthCase{"deep_member_of_an_object",
                  R"({"action":"ping","x":)" + arrays(kLimit) + "}", kWhole, ""},
        DepthCase{"brackets_inside_a_string", arrays(kLimit, R"("[[{{")"), kWhole,
                  arrays(kLimit, R"("[[{{")")},
        // An escaped quote does not end the string, so its brackets stay text.
        DepthCase{"escaped_quote_then_brackets", arrays(kLimit, R"("\"[[")"), kWhole,
                  arrays(kLimit, R"("\"[[")")},
        // An escaped backslash does: the array after it counts.
        DepthCase{"escaped_backslash_then_array", arrays(kLimit, R"("\\",[])"), kWhole, ""},
        DepthCase{"escaped_backslash_at_limit", arrays(kLimit - 1, R"("\\",[])"), kWhole,
                  arrays(kLimit - 1, R"("\\",[])")},
        // Closing brackets in a string must not make the rest look shallow.
        DepthCase{"closers_in_a_string_then_deep", "[\"]]\"," + arrays(kLimit) + "]", kWhole,
                  ""},
        DepthCase{"byte_order_mark_then_deep", kBom + arrays(kLimit + 1), kWhole, ""},
        DepthCase{"byte_order_mark_at_limit", kBom + arrays(kLimit), kWhole, arrays(kLimit)},
        DepthCase{"whitespace_after_value", "[1] \n", kWhole, "[1]"},
        DepthCase{"text_after_value", "[1] x", kWhole, ""},
        DepthCase{"second_value", "{}" + arrays(2), kWhole, ""},
        DepthCase{"empty_text", "", kWhole, ""},
        DepthCase{"lone_brace", "{", kWhole, ""},
        DepthCase{"first_value_text_after", R"({"a":1} x)", kFirst, R"({"a":1})"},
        // Nothing after the first value is built, however deep.
        DepthCase{"first_value_deep_text_after", "{\"a\":1}" + arrays(kLimit + 1), kFirst,
                  R"({"a":1})"},
        DepthCase{"first_value_over_limit", arrays(kLimit + 1) + " x", kFirst, ""},
        DepthCase{"first_value_empty_text", "", kFirst, ""},
        DepthCase{"first_value_malformed", "{\"a\":}", kFirst, ""}),
    [](const auto& info) { return std::string(info.param.label); });


// Every value the library builds: the outer one, and each element and member.
std::size_t built_values(const nlohmann::json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const auto& child : value) count += built_values(child);
  }
  return count;
}

class ValueCount : public ::testing::TestWithParam<std::string> {};

// The scan counts exactly what the parse builds, so a text is refused at
// the limit's first excess and read whole at the limit.
TEST_P(ValueCount, CountsWhatTheParseBuildsAndRefusesPastTheLimit) {
  const std::string& text = GetParam();
  const nlohmann::json whole = parse_bounded_json(text);
  ASSERT_FALSE(whole.is_discarded()) << text;
  const std::size_t values = built_values(whole);
  EXPECT_EQ(scan_json(text).values, values) << text;

  const JsonScan at_limit = scan_json(text, values);
  EXPECT_FALSE(at_limit.refused());
  EXPECT_EQ(at_limit.built_bytes(), values * kParsedValueBytes);
  EXPECT_EQ(parse_scanned_json(text, at_limit), whole);

  const JsonScan past = scan_json(text, values - 1);
  EXPECT_TRUE(past.refused());
  EXPECT_EQ(past.built_bytes(), 0u);
  EXPECT_NE(past.refusal.find("limit " + std::to_string(values - 1)), std::string::npos)
      << past.refusal;
  EXPECT_TRUE(parse_scanned_json(text, past).is_discarded());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ValueCount,
    ::testing::Values("1", R"("s")", "[]", "{}", "[0,0,0]", "[{},[],\"\",null,true]",
                      R"({"a":1,"b":[1,2],"c":{},"d":{"e":[[]]}})",
                      " [ 1 ,\n{ \"k\" : [ ] } ,\t[ ] ] ",
                      R"(["a,b",",{[","\",[",{"k,":"v]"}])",
                      "[\"" + std::string(300, 'Q') + "\",\"" + std::string(300, 'Q') + "\"]",
                      "[" + repeat("{},", 999) + "{}]"));

// A flood of tiny values is refused as soon as the scan passes the limit,
// whatever follows.
TEST(ValueCount, AFloodIsRefusedUnbuiltWhateverFollows) {
  const std::string flood = "[" + repeat("[],", 100000) + "[]";
  const JsonScan scan = scan_json(flood + "]", 1000);
  EXPECT_TRUE(scan.refused());
  EXPECT_EQ(scan.values, 1001u);
  EXPECT_TRUE(scan_json(flood + "x", 1000).refused());
}

// Long strings the lexer reads a character at a time count beside the
// values; short ones and plain strings (copied whole) do not.
TEST(ValueCount, LongLexedStringsCountTheirCharacters) {
  const std::string letters(300, 'a');
  const struct {
    std::string text;
    std::size_t lexed;
  } cases[] = {
      {"[\"" + letters + "\\n\"]", 304},  // the quotes and the escape count
      {"[\"" + letters + "\\u00e9\", 1]", 308},
      {"[\"" + std::string(200, 'a') + "\\n\"]", 0},
      {"[\"" + letters + "\"]", 0},  // plain: copied whole
      {"[" + std::string(1000, '1') + "]", 0},
  };
  for (const auto& c : cases) {
    const JsonScan scan = scan_json(c.text);
    EXPECT_FALSE(scan.refused()) << c.text.substr(0, 20);
    EXPECT_EQ(scan.lexed_chars, c.lexed) << c.text.substr(0, 20);
    EXPECT_EQ(scan.built_bytes(), scan.values * kParsedValueBytes + c.lexed * kLexedCharBytes);
  }
}

// A number longer than any request holds is refused before the lexer
// copies it, with the reason.
TEST(ValueCount, LongNumbersAreRefusedUnbuilt) {
  const std::string longest(kMaxNumberChars, '1');
  const std::string reason = "a number longer than any request holds (limit 1000 characters)";
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {"[" + longest + "]", false},
      {"{\"n\":-" + longest.substr(1) + "}", false},
      {"[" + longest + "1]", true},
      {"-" + longest, true},
      {"[0." + longest + "]", true},
      {"[\"" + longest + "1\"]", false},  // a string of digits
  };
  for (const auto& c : cases) {
    const JsonScan scan = scan_json(c.text);
    EXPECT_EQ(scan.refused(), c.refused) << c.text.substr(0, 20);
    EXPECT_EQ(scan.refusal, c.refused ? reason : "") << c.text.substr(0, 20);
  }
}

// What follows the value is refused unread where the text must end there,
// and left unread where it need not.
TEST(ValueCount, TextAfterTheValueIsRefusedUnread) {
  const std::string after = " " + std::string(2000, '1');
  for (const std::string& text : {"[1]" + after, "{}\"" + std::string(2000, 'a') + "\\q"}) {
    const JsonScan scan = scan_json(text);
    EXPECT_TRUE(scan.trailing);
    EXPECT_TRUE(parse_scanned_json(text, scan).is_discarded());
    EXPECT_FALSE(parse_scanned_json(text, scan, JsonTail::ignored).is_discarded());
  }
  EXPECT_FALSE(scan_json("[1] \n\t").trailing);
}

// A long string the lexer would read a character at a time is checked by
// the scan as the lexer checks it: the scan refuses exactly the ones the
// library refuses, so the library never copies a bad one.
TEST(ValueCount, LongStringsAreCheckedAsTheLexerChecksThem) {
  const std::string head(300, 'a');
  const std::string tails[] = {
      "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u00e9", "\\uD83D\\uDE00",
      "\xC3\xA9", "\xF0\x9F\x98\x80", "\x7F", "\xEF\xBF\xBF",
      "\\q", "\\x41", "\\u12", "\\u12G4", "\\uD83D", "\\uD83Dx", "\\uDE00", "\\uD83D\\u0041",
      "\\uD83D\\n", "\x01", "\x1F", std::string(1, '\0'), "\xC0\x80", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF",
  };
  for (const std::string& tail : tails) {
    for (const std::string& text : {"[\"" + head + tail + "\"]", "[\"" + tail + head + "\"]",
                                    "[\"" + head + tail, "{\"" + head + tail + "\":1}"}) {
      const bool refused_by_library = parse_bounded_json_reference(text).is_discarded();
      const JsonScan scan = scan_json(text);
      EXPECT_EQ(!scan.strings_well_formed, refused_by_library) << tail;
      EXPECT_EQ(parse_scanned_json(text, scan).is_discarded(), refused_by_library) << tail;
    }
  }
}

}  // namespace
}  // namespace qel::json_input
