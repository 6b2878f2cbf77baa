/*
 * Checks how client text is cut to a byte bound and made valid UTF-8. One table drives
 * bounded_text() with a text, a bound and the exact result, and each result must also pass the
 * JSON library's strict dump. A separate test sends text that fits through to_line() both raw and
 * bounded, and expects the same line, so the two must replace bad bytes in the same way.
 */
#include "telemetry/client_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "telemetry/jsonl_files.h"

namespace qel::telemetry {
namespace {

// The three UTF-8 bytes of U+FFFD, the replacement for bad input. One bad byte therefore grows to
// three in the output.
const std::string kFffd = "\xEF\xBF\xBD";
const std::string kCut(kCutMarker);

struct CutCase {
  const char* name;
  std::string text;
  std::size_t max_bytes;
  std::string expected;

  friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

class BoundedText : public ::testing::TestWithParam<CutCase> {};

TEST_P(BoundedText, KeepsWholeCharactersWithinTheBound) {
  const auto& c = GetParam();
  const std::string out = bounded_text(c.text, c.max_bytes);
  EXPECT_EQ(out, c.expected);
  // The marker comes on top of the bound: with a bound of 0 the text "a" still yields the whole
  // marker.
  EXPECT_LE(out.size(), c.max_bytes + kCutMarker.size());
  // Well-formed UTF-8: the strict serialisation accepts it.
  EXPECT_NO_THROW((void)nlohmann::json(out).dump());
}

// The bound counts bytes, and a character that would cross it is dropped whole. In Cyrillic each
// letter takes two bytes, so a bound of 7 keeps three letters, 6 bytes. For the megabyte of bad
// bytes two replacements fill 6 of 7, and the third would need 9.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedText,
    ::testing::Values(
        CutCase{"Empty", "", 4, ""},
        CutCase{"AsciiUnderTheBound", "abc", 4, "abc"},
        CutCase{"AsciiAtTheBound", "abcd", 4, "abcd"},
        CutCase{"AsciiOverTheBound", "abcde", 4, "abcd" + kCut},
        CutCase{"ZeroBound", "a", 0, kCut},
        CutCase{"ControlBytesAreCharacters", std::string("a\0\n", 3), 3, std::string("a\0\n", 3)},
        CutCase{"TwoByteEndsAtTheBound", "abé", 4, "abé"},
        CutCase{"TwoByteStraddlesTheBound", "abcé", 4, "abc" + kCut},
        CutCase{"ThreeByteStraddlesTheBound", "ab€x", 4, "ab" + kCut},
        CutCase{"ThreeByteEndsAtTheBound", "a€b", 4, "a€" + kCut},
        CutCase{"FourByteStraddlesTheBound", "ab\xF0\x9F\x98\x80", 4, "ab" + kCut},
        CutCase{"FourByteFillsTheBound", "\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
        CutCase{"Cyrillic", "привет", 7, "при" + kCut},
        CutCase{"LoneContinuationByte", "a\x80z", 8, "a" + kFffd + "z"},
        CutCase{"InvalidLeadBytes", "\xC0\xFF", 8, kFffd + kFffd},
        CutCase{"TruncatedSequenceIsOneReplacement", "a\xE2\x82z", 8, "a" + kFffd + "z"},
        CutCase{"TruncatedSequenceAtTheEnd", "a\xF0\x9F\x98", 8, "a" + kFffd},
        CutCase{"OverlongForm", "\xE0\x80\xAF", 9, kFffd + kFffd + kFffd},
        CutCase{"EncodedSurrogate", "\xED\xA0\x80", 9, kFffd + kFffd + kFffd},
        CutCase{"PastU10FFFF", "\xF4\x90\x80\x80", 12, kFffd + kFffd + kFffd + kFffd},
        // A replacement takes three bytes of the bound, like the writer's.
        CutCase{"ReplacementStraddlesTheBound", "ab\xFF", 4, "ab" + kCut},
        CutCase{"BadBytesOfAMegabyte", std::string(1 << 20, '\x80'), 7, kFffd + kFffd + kCut}),
    [](const auto& info) { return std::string(info.param.name); });

// Within the bound the field is written exactly as the JSON writer would
// write the raw text, bad bytes included.
TEST(BoundedText, WrittenAsTheWriterWritesTheRawText) {
  // The explicit length 4 in the last text counts the letter, the quote, the backslash and the
  // control byte.
  const std::string texts[] = {"plain",           "é€😀",          "a\x80z",
                               "\xC0\xAF",        "a\xE2\x82z",    "\xE0\x80\xAF",
                               "\xED\xA0\x80",    "\xF4\x90\x80\x80", "x\xF0\x9F\x98",
                               "\xE2\x82\xE2\x82\xAC", std::string("q\"\\\x01", 4)};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_line({{"request_id", bounded_text(text)}}), to_line({{"request_id", text}}));
  }
}

}  // namespace
}  // namespace qel::telemetry
