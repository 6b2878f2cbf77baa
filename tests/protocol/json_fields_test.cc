/*
 * Checks the block id validator and the typed readers that fetch one member of a JSON object. The
 * readers run against one shared request parsed from text, and each table pairs a key with the
 * value or the fallback expected. A wrong type, a missing key or a value that is not an object
 * gives nullopt from the number readers and the caller's fallback from the string reader.
 */
#include "protocol/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "protocol/block_id.h"

namespace qel::protocol {
namespace {

using nlohmann::json;

// Several bad ids are exactly 16 bytes long, so length alone cannot reject them:
// "../../etc/passwd" is one, and 15 hex digits followed by a zero byte is another.
TEST(BlockId, AcceptsOnlySixteenLowercaseHexCharacters) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"0123456789abcdef", true},
      {"ffffffffffffffff", true},
      {"0000000000000000", true},
      {"0123456789abcdeF", false},
      {"0123456789abcde", false},
      {"0123456789abcdef0", false},
      {"", false},
      {"0123456789abcdeg", false},
      {"../../etc/passwd", false},
      {std::string("0123456789abcde\0", 16), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_valid_block_id(c.id), c.valid);
  }
}

// Parsed from text so that numbers have the storage type clients produce.
const json kRequest = json::parse(R"({
  "max": 18446744073709551615,
  "over": 18446744073709551616,
  "minus_one": -1,
  "minus_zero": -0,
  "seven": 7,
  "seven_float": 7.0,
  "exp": 1e3,
  "digits": "42",
  "flag": true,
  "nothing": null,
  "name": "abc",
  "list": [1],
  "big_signed": -9223372036854775808
})");

// The JSON library stores 2^64 as a float because it fits no 64-bit integer, so "over" is refused
// like 7.0 and 1e3. It stores -0 as a signed integer, so the reader has to accept signed values
// that are not negative.
TEST(JsonValueUint, ReadsOnlyNonNegativeIntegers) {
  const struct {
    const char* key;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"max", std::numeric_limits<std::uint64_t>::max()},
      {"seven", 7},
      {"minus_zero", 0},
      {"over", std::nullopt},
      {"minus_one", std::nullopt},
      {"seven_float", std::nullopt},
      {"exp", std::nullopt},
      {"digits", std::nullopt},
      {"flag", std::nullopt},
      {"nothing", std::nullopt},
      {"list", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json_value_uint(kRequest, c.key), c.expected);
  }
  // An array is not searched by index, even when the key reads like one.
  EXPECT_EQ(json_value_uint(json::array({1}), "0"), std::nullopt);
}

TEST(JsonValueInt, ReadsIntegersOfEitherKind) {
  const struct {
    const char* key;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"seven", 7},
      {"minus_one", -1},
      {"big_signed", std::numeric_limits<std::int64_t>::min()},
      {"max", -1},  // 2^64-1 wraps modulo 2^64
      {"over", std::nullopt},
      {"seven_float", std::nullopt},
      {"digits", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json_value_int(kRequest, c.key), c.expected);
  }
}

TEST(JsonValueString, ReadsOnlyStringsOfObjects) {
  EXPECT_EQ(json_value_string(kRequest, "name", "fb"), "abc");
  EXPECT_EQ(json_value_string(kRequest, "seven", "fb"), "fb");
  EXPECT_EQ(json_value_string(kRequest, "nothing", "fb"), "fb");
  EXPECT_EQ(json_value_string(kRequest, "list", "fb"), "fb");
  EXPECT_EQ(json_value_string(kRequest, "missing", ""), "");
  // The key's text occurs as an array element and then as the whole value; neither counts as a
  // member of that name.
  EXPECT_EQ(json_value_string(json::array({"name"}), "name", "fb"), "fb");
  EXPECT_EQ(json_value_string(json("name"), "name", "fb"), "fb");
  EXPECT_EQ(json_value_string(json(nullptr), "name", "fb"), "fb");
}

}  // namespace
}  // namespace qel::protocol
