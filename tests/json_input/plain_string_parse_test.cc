// The parse that copies long plain strings whole must read every text as
// the reference parse (every character through the library) does: the same
// value, or both refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json_input/bounded_json.h"

namespace qel::json_input {
namespace {

// A run of base64-like characters long enough to be copied whole.
std::string plain(std::size_t length = kPlainStringCopyMin, char first = 'A') {
  // The letters run round a cycle of 26 from `first`: 'A' gives A to Z and then A again, 'a' gives
  // a to z. No quote, backslash or byte outside ASCII can appear, so a case that needs one adds it
  // around or after the run.
  std::string out(length, 'x');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

// The content goes in as it stands, with nothing escaped. A case can therefore pass a backslash
// and an `n` to get a JSON escape, or a raw control byte to get a string that must be refused.
std::string quoted(const std::string& content) { return "\"" + content + "\""; }

// The depth counts the arrays only; a string as `inner` adds no level, so `nested(kMaxJsonDepth,
// quoted(kLong))` sits exactly at the limit.
std::string nested(std::size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Exactly the shortest length that is copied whole, so cutting one character off gives the case
// just below the boundary.
const std::string kLong = plain();
// Differs from kLong in both length and letters, so a value taken from the wrong string, such as
// the first of two repeated keys, shows up in the dump.
const std::string kLonger = plain(3 * kPlainStringCopyMin + 7, 'a');

// One text that is read by every parse under test. The label is also the test's name, so it must
// be unique and hold only letters, digits and underscores.
struct SameReadCase {
  const char* label;
  std::string text;
  // Holds for a text that must end after its value. With the tail ignored, a text marked false may
  // still be read: `{"d":...} x` yields its object.
  bool valid;  // what both must agree on
};

// GoogleTest finds this by its name and the argument's type. A failure then names the case by its
// label instead of dumping the bytes of the struct.
void PrintTo(const SameReadCase& c, std::ostream* out) { *out << c.label; }

class PlainStringParse : public ::testing::TestWithParam<SameReadCase> {};

TEST_P(PlainStringParse, ReadsAsTheReferenceParse) {
  const SameReadCase& c = GetParam();
  // Both tails run on each text, since the two parses must also agree on where the first value
  // ends and on what after it may still cause a refusal.
  for (const JsonTail tail : {JsonTail::whitespace_only, JsonTail::ignored}) {
    const nlohmann::json fast = parse_bounded_json(c.text, tail);
    const nlohmann::json reference = parse_bounded_json_reference(c.text, tail);
    ASSERT_EQ(fast.is_discarded(), reference.is_discarded())
        << "tail " << static_cast<int>(tail);
    if (!fast.is_discarded()) {
      // Comparing the dumps is stricter than comparing the values: the library holds 1 and 1.0
      // equal, but writes them differently.
      EXPECT_EQ(fast.dump(), reference.dump());
    }
    if (tail == JsonTail::whitespace_only) {
      EXPECT_EQ(!fast.is_discarded(), c.valid);
    }
  }
}

// The reference value with every string value (not key) cut to `longest`.
nlohmann::json with_values_cut(nlohmann::json value, std::size_t longest) {
  // Works on its own copy, so the caller's value stays whole. The cut counts bytes, not
  // characters.
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    // The size check matters: resizing a shorter string would pad it with NUL bytes.
    if (s.size() > longest) s.resize(longest);
  } else if (value.is_structured()) {
    // Iterating over an object yields its member values, so the keys keep their full length.
    for (auto& child : value) child = with_values_cut(child, longest);
  }
  return value;
}

TEST_P(PlainStringParse, PreviewReadsAsTheReferenceWithItsValuesCut) {
  const SameReadCase& c = GetParam();
  const nlohmann::json reference = parse_bounded_json_reference(c.text);
  // Zero empties every string value. The last length leaves kLong whole, as it is one byte
  // shorter, and cuts kLonger.
  for (const std::size_t longest : {std::size_t{0}, std::size_t{17}, kPlainStringCopyMin + 1}) {
    const nlohmann::json preview = parse_bounded_json_preview(c.text, longest);
    // A refusal must not depend on the cut: a bad escape after kLong still refuses the text when
    // no byte of the string is kept.
    ASSERT_EQ(preview.is_discarded(), reference.is_discarded()) << "longest " << longest;
    if (preview.is_discarded()) continue;
    // A cut may end inside a character: both are written with it replaced.
    const auto text = [](const nlohmann::json& v) {
      // The default dump throws on broken UTF-8. In `utf8_in_a_long_string`, a cut at
      // kPlainStringCopyMin + 1 keeps kLong and the lone byte C3, the first half of a two-byte
      // character.
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    EXPECT_EQ(text(preview), text(with_values_cut(reference, longest))) << "longest " << longest;
  }
}

// Each case runs through both tests above. Texts with NUL bytes are built with an explicit length,
// because a plain literal would stop at the first NUL: `{"d":1}` is 7 characters, and the 8th is
// the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, PlainStringParse,
    ::testing::Values(
        SameReadCase{"write_request",
                     R"({"action":"write","protocol":"v3","block_id":"00000000000000c1",)"
                     R"("data_b64":")" + kLonger + R"(","nonce_id":"n"})",
                     true},
        SameReadCase{"long_key", "{" + quoted(kLong) + ":1}", true},
        SameReadCase{"long_key_and_value", "{" + quoted(kLong) + ":" + quoted(kLonger) + "}",
                     true},
        SameReadCase{"repeated_key_last_wins",
                     R"({"d":")" + kLong + R"(","d":")" + kLonger + R"("})", true},
        SameReadCase{"repeated_key_long_first",
                     R"({"d":")" + kLong + R"(","d":"short"})", true},
        SameReadCase{"strings_in_an_array",
                     "[" + quoted(kLong) + ",\"s\"," + quoted(kLonger) + ",{\"k\":" +
                         quoted(kLong) + "}]",
                     true},
        SameReadCase{"top_level_string", quoted(kLonger), true},
        SameReadCase{"just_under_the_copy_length", quoted(plain(kPlainStringCopyMin - 1)), true},
        SameReadCase{"quote_and_delete_characters", quoted(kLong + "~\x7F !#"), true},
        SameReadCase{"escape_in_a_long_string", quoted(kLong + "\\n" + kLong), true},
        SameReadCase{"escaped_quote_in_a_long_string", quoted(kLong + "\\\"" + kLong), true},
        SameReadCase{"bad_escape_in_a_long_string", quoted(kLong + "\\q" + kLong), false},
        SameReadCase{"unicode_escape", quoted(kLong + "\\u00e9\\ud83d\\ude00"), true},
        SameReadCase{"lone_surrogate_escape", quoted(kLong + "\\ud83d"), false},
        SameReadCase{"utf8_in_a_long_string", quoted(kLong + "\xC3\xA9\xF0\x9F\x98\x80"), true},
        SameReadCase{"overlong_utf8", quoted(kLong + "\xC0\xAF"), false},
        SameReadCase{"encoded_surrogate", quoted(kLong + "\xED\xA0\x80"), false},
        SameReadCase{"cut_utf8_at_the_end", quoted(kLong + "\xE2\x82"), false},
        SameReadCase{"stray_continuation_byte", quoted(kLong + "\x80" + kLong), false},
        SameReadCase{"control_character", quoted(kLong + "\x01"), false},
        SameReadCase{"raw_newline", quoted(kLong + "\n" + kLong), false},
        SameReadCase{"unterminated_long_string", "{\"d\":\"" + kLonger, false},
        SameReadCase{"unterminated_after_escape", "[\"" + kLong + "\\", false},
        SameReadCase{"missing_colon", "{" + quoted(kLong) + " " + quoted(kLong) + "}", false},
        SameReadCase{"missing_comma", "[" + quoted(kLong) + quoted(kLong) + "]", false},
        SameReadCase{"string_glued_to_a_number", "[1" + quoted(kLong) + "]", false},
        SameReadCase{"string_glued_to_a_literal", "[tru" + quoted(kLong) + "]", false},
        SameReadCase{"text_after_the_value", "{\"d\":" + quoted(kLong) + "} x", false},
        SameReadCase{"second_value_with_a_long_string",
                     "{}" + quoted(kLong), false},
        // Only the first value is read when the rest is ignored: what follows
        // a string or number must not refuse the text.
        SameReadCase{"bad_long_string_after_a_top_level_string",
                     quoted("action") + quoted(kLong + "\x1A"), false},
        SameReadCase{"bad_long_string_after_a_top_level_number",
                     "12 " + quoted(kLong + "\x01"), false},
        SameReadCase{"nul_byte_after_the_value", std::string("{\"d\":1}\0", 8) + quoted(kLong),
                     false},
        SameReadCase{"nul_byte_after_a_top_level_string",
                     quoted("action") + std::string("\0\0", 2) + quoted(kLong + "\x1A"), false},
        SameReadCase{"nul_byte_after_a_top_level_literal",
                     std::string("null\0\0", 6) + quoted(kLong + "\x1A"), false},
        SameReadCase{"nul_byte_after_a_top_level_number",
                     std::string("12\0", 3) + quoted(kLong), false},
        SameReadCase{"deep_nesting_after_a_top_level_literal",
                     "true" + nested(kMaxJsonDepth + 1, "1"), false},
        SameReadCase{"long_string_at_the_depth_limit",
                     nested(kMaxJsonDepth, quoted(kLong)), true},
        SameReadCase{"long_string_over_the_depth_limit",
                     nested(kMaxJsonDepth + 1, quoted(kLong)), false},
        SameReadCase{"brackets_in_a_long_string",
                     nested(kMaxJsonDepth, quoted(kLong + "[[[{{{" + kLong)), true},
        SameReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"d\":" + quoted(kLong) + "}", true},
        SameReadCase{"numbers_beside_long_strings",
                     "[" + quoted(kLong) + ",-0,1e3,18446744073709551616,-9223372036854775809,"
                     "0.1," + quoted(kLong) + "]",
                     true},
        SameReadCase{"number_overflow", "[" + quoted(kLong) + ",1e400]", false},
        SameReadCase{"whitespace_everywhere",
                     " \t\r\n{ \"d\" :\n" + quoted(kLong) + " , \"e\" : [ " + quoted(kLong) +
                         " ] } \n",
                     true},
        SameReadCase{"comment_is_refused", "{\"d\":" + quoted(kLong) + "/* c */}", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Random texts built from the pieces that matter here: long plain runs,
// quotes, escapes, brackets, separators and bytes that are not ASCII. Most
// are refused; each must be refused by both parses or read the same.
TEST(PlainStringParseRandom, ReadsAsTheReferenceParse) {
  // The quote and kLong are listed twice to double their odds: each is drawn 2 times in 20.
  const std::vector<std::string> pieces = {
      "\"", "\"", "\\", "\\\"", "[", "]", "{", "}", ":", ",", "1", "true", " ",
      kLong, kLong, "\xC3\xA9", "\xFF", "\x01", "\"k\":", "\"d\":\"" + kLong + "\""};
  // The fixed seed repeats the same texts on every run with the same standard library.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 12);
  std::size_t read = 0;
  for (int round = 0; round < 4000; ++round) {
    // Even rounds wrap the pieces as the member "d" of an object, odd rounds as an array. The
    // single piece `1` gives `{"d":1}` or `[1]`.
    std::string text = round % 2 == 0 ? "{\"d\":" : "[";
    for (int i = count(random); i > 0; --i) text += pieces[pick(random)];
    text += round % 2 == 0 ? "}" : "]";
    // The tails can differ on one text: the pieces `]` and `1` in an odd round give `[]1]`,
    // refused as a whole but read as `[]` when the rest is ignored.
    for (const JsonTail tail : {JsonTail::whitespace_only, JsonTail::ignored}) {
      const nlohmann::json fast = parse_bounded_json(text, tail);
      const nlohmann::json reference = parse_bounded_json_reference(text, tail);
      ASSERT_EQ(fast.is_discarded(), reference.is_discarded()) << text;
      if (!fast.is_discarded()) {
        ASSERT_EQ(fast.dump(), reference.dump()) << text;
        // Counts reads, not texts: one text read under both tails adds two.
        ++read;
      }
    }
  }
  // Out of 8000 comparisons. Without this floor the test would also pass if both parses refused
  // everything.
  EXPECT_GT(read, 100u);  // the table of pieces makes valid texts too
}

}  // namespace
}  // namespace qel::json_input
