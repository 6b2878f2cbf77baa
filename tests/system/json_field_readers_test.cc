/*
 * Runs three JSON field readers over the same member, so their different views of one value stand
 * side by side. json_string_or turns integers into text, json_int_or accepts text that starts with
 * a number, and json_string returns nothing but real strings. A second test covers roots that are
 * not objects, where the readers give their fallbacks instead of throwing.
 */
#include "system/json_field_readers.h"

#include <gtest/gtest.h>

namespace qel::system {
namespace {

using nlohmann::json;

struct ReaderCase {
  const char* name;
  json member;          // stored under "k"; null here means "absent"
  // Separates the "absent" row from the "null" row; both hold nullptr as the member.
  bool present;
  std::string as_string_or;  // json_string_or(doc, "k", "fb")
  std::int64_t as_int_or;    // json_int_or(doc, "k", -7)
  std::string as_string;     // json_string(doc, "k")
};

class JsonFieldReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(JsonFieldReaders, ReadsMemberByType) {
  const ReaderCase& c = GetParam();
  json doc = json::object();
  if (c.present) doc["k"] = c.member;
  // "fb" and -7 appear in no row as a stored value, so a fallback cannot be mistaken for a
  // successful read.
  EXPECT_EQ(json_string_or(doc, "k", "fb"), c.as_string_or);
  EXPECT_EQ(json_int_or(doc, "k", -7), c.as_int_or);
  EXPECT_EQ(json_string(doc, "k"), c.as_string);
}

// Number parsing stops at the first non-digit ("42abc" gives 42). Values outside int64 are not
// clamped: 18446744073709551615 gives -7 as an integer but keeps its exact text. A fraction is not
// truncated either, so 42.5 gives both fallbacks.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonFieldReaders,
    ::testing::Values(
        ReaderCase{"absent", nullptr, false, "fb", -7, ""},
        ReaderCase{"string_digits", "42", true, "42", 42, "42"},
        ReaderCase{"string_digits_then_letters", "42abc", true, "42abc", 42, "42abc"},
        ReaderCase{"string_leading_blank_and_sign", "  -15", true, "  -15", -15, "  -15"},
        ReaderCase{"string_plus_sign", "+9", true, "+9", 9, "+9"},
        ReaderCase{"string_letters", "abc", true, "abc", -7, "abc"},
        ReaderCase{"string_empty", "", true, "", -7, ""},
        ReaderCase{"string_out_of_range", "99999999999999999999", true,
                   "99999999999999999999", -7, "99999999999999999999"},
        ReaderCase{"integer", 12, true, "12", 12, ""},
        ReaderCase{"negative_integer", -1, true, "-1", -1, ""},
        ReaderCase{"unsigned_above_int64", json(18446744073709551615ull), true,
                   "18446744073709551615", -7, ""},
        ReaderCase{"fraction", 42.5, true, "fb", -7, ""},
        ReaderCase{"boolean", true, true, "fb", -7, ""},
        ReaderCase{"null", nullptr, true, "fb", -7, ""},
        ReaderCase{"array", json::array({1}), true, "fb", -7, ""},
        ReaderCase{"object", json::object({{"a", 1}}), true, "fb", -7, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonFieldReadersOnNonObjects, ReturnFallbacks) {
  // The string root equals the key on purpose: it must not count as a member named "k".
  for (const json& doc : {json(nullptr), json::array({1, 2}), json("k"), json(5)}) {
    EXPECT_EQ(json_string_or(doc, "k", "fb"), "fb") << doc.dump();
    EXPECT_EQ(json_int_or(doc, "k", 3), 3) << doc.dump();
    EXPECT_EQ(json_string(doc, "k"), "") << doc.dump();
  }
}

}  // namespace
}  // namespace qel::system
