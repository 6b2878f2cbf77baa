/*
 * Checks the UTF-8 validator and the helpers that make strings and whole JSON values fit to
 * serialise. The validator is compared case by case with the JSON library's own strict dump(),
 * which throws on malformed text. The sanitising tests then show what replaces a bad string or key
 * at any depth, and that valid values come through unchanged.
 */
#include "protocol/json_safe.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::protocol {
namespace {

using nlohmann::json;

struct Utf8Case {
  const char* label;
  std::string text;
  bool valid;
};

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, AgreesWithTheStrictSerialiser) {
  const auto& c = GetParam();
  EXPECT_EQ(is_well_formed_utf8(c.text), c.valid);
  // The check exists so that dump() never throws: both must agree.
  bool dump_ok = true;
  // dump() uses the strict error handler by default, so invalid UTF-8 raises an exception derived
  // from json::exception.
  try {
    (void)json(c.text).dump();
  } catch (const json::exception&) {
    dump_ok = false;
  }
  EXPECT_EQ(dump_ok, c.valid);
}

// The byte cases sit on the edges of the encoding. ED 9F BF is U+D7FF, the last code point before
// the surrogates, and ED A0 80 would be U+D800. F4 8F BF BF is U+10FFFF, and F4 90 80 80 would be
// one past it. C0 AF spells '/' in two bytes instead of one. The labels become test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Validity,
    ::testing::Values(
        Utf8Case{"empty", "", true},
        Utf8Case{"ascii", "block 0123", true},
        Utf8Case{"zero_byte", std::string("a\0b", 3), true},
        Utf8Case{"control_and_del", "\x01\x1f\x7f", true},
        Utf8Case{"cyrillic", "Блок не найден", true},
        Utf8Case{"three_byte", "\xE2\x82\xAC", true},
        Utf8Case{"four_byte_max", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"last_before_surrogates", "\xED\x9F\xBF", true},
        Utf8Case{"byte_ff", "ab\xFF", false},
        Utf8Case{"lone_continuation", "\x80", false},
        Utf8Case{"overlong_c0", "\xC0\xAF", false},
        Utf8Case{"overlong_c1", "\xC1\xBF", false},
        Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", false},
        Utf8Case{"overlong_four_byte", "\xF0\x8F\xBF\xBF", false},
        Utf8Case{"surrogate", "\xED\xA0\x80", false},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", false},
        Utf8Case{"lead_f5", "\xF5\x80\x80\x80", false},
        Utf8Case{"cut_two_byte", "\xD0", false},
        Utf8Case{"cut_four_byte", "\xF0\x9F\x98", false},
        Utf8Case{"missing_continuation", "\xE2\x28\xA1", false},
        Utf8Case{"superfluous_continuation", "\xD0\x91\x91", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(JsonSafeString, KeepsValidTextAndReplacesInvalidText) {
  EXPECT_EQ(json_safe_string("Блок", "x"), "Блок");
  EXPECT_EQ(json_safe_string("", "x"), "");
  EXPECT_EQ(json_safe_string("\xC0\xAF", "invalid"), "invalid");
}

TEST(SanitizeJson, ReplacesBadStringsDeepInsideArraysAndObjects) {
  // Empty containers are included because they must keep their own type and not turn into null.
  json value = {{"list", json::array({"plain", "\xED\xA0\x80"})},
                {"nested", {{"x", "\xFF"}, {"n", 5}, {"b", true}, {"z", nullptr}}},
                {"empty_a", json::array()},
                {"empty_o", json::object()}};
  json expected = {{"list", json::array({"plain", "<invalid-utf8>"})},
                   {"nested", {{"x", "<invalid-utf8>"}, {"n", 5}, {"b", true}, {"z", nullptr}}},
                   {"empty_a", json::array()},
                   {"empty_o", json::object()}};
  EXPECT_EQ(sanitize_json(value), expected);
}

// Objects keep their keys sorted by unsigned byte value, so C0 01 is visited before FF and the
// value 2 remains. In the second object 'i' (0x69) sorts before FF, which puts the genuine entry
// first.
TEST(SanitizeJson, InvalidKeysCollapseAndTheLastInByteOrderWins) {
  json value = json::object();
  value["\xC0\x01"] = 1;
  value["\xFF"] = 2;
  EXPECT_EQ(sanitize_json(value), (json{{"invalid_utf8_key", 2}}));

  // A genuine key that sorts before the invalid one is overwritten by it.
  json mixed = json::object();
  mixed["invalid_utf8_key"] = "genuine";
  mixed["\xFF"] = "bad";
  EXPECT_EQ(sanitize_json(mixed), (json{{"invalid_utf8_key", "bad"}}));
}

TEST(SanitizeJson, ScalarsPassUnchanged) {
  for (const json& v : {json(nullptr), json(7), json(-3), json(1.5), json(false), json("ok")}) {
    EXPECT_EQ(sanitize_json(v), v);
  }
}

}  // namespace
}  // namespace qel::protocol
