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

}  // namespace
}  // namespace qel::json_input
