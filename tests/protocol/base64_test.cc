/*
 * Checks the base64 encoder, the decoder and its size helpers against fixed tables and generated
 * data. Text goes through base64_decode, which yields bytes together with a fault and an offset,
 * and base64_fault_reason turns these and the same text into the message a client reads. On
 * accepted text base64_decoded_size and base64_decodes_empty are held to the result of the full
 * decode, so the three must agree about whitespace and missing padding. The tests share no state,
 * and the random sweep has a fixed seed, so a failure repeats.
 */
#include "protocol/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qel::protocol {
namespace {

// Takes the length from the view, so zero bytes inside a std::string survive the conversion.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Encode, FollowsRfc4648Vectors) {
  // The plain texts with zero or high bytes pass an explicit length, since a bare literal would
  // end at its first zero byte. FB FF BF splits into the six-bit groups 111110 111111 111110
  // 111111, that is 62 63 62 63, which exercises both + and /.
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.encoded);
    const auto decoded = base64_decode(c.encoded);
    EXPECT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.bytes, bytes(c.plain));
  }
}

TEST(Base64, EveryLengthAndByteValueRoundTrips) {
  std::vector<std::uint8_t> data;
  // At this point data holds exactly length bytes, starting with none, because one byte is pushed
  // at the end of the pass.
  for (int length = 0; length <= 300; ++length) {
    const auto encoded = base64_encode(data);
    // The integer division rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters, and 0
    // bytes give 2 / 3 * 4 = 0.
    ASSERT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
    ASSERT_EQ(base64_decode(encoded).bytes, data) << "length " << length;
    ASSERT_EQ(base64_decoded_size(encoded), data.size()) << "length " << length;
    // The odd factor 151 shares no divisor with 256, so 256 pushes in a row hold each byte value
    // once.
    data.push_back(static_cast<std::uint8_t>(length * 151 + 7));
  }
}

TEST(Base64Decode, AcceptsStandardTextWithWhitespaceAndOptionalPadding) {
  // In Zh== the h stands for 100001: its top two bits finish the byte 0x66, and the remaining 0001
  // is dropped, although an encoder would write g there.
  const struct {
    const char* label;
    std::string text;
    std::string plain;
  } cases[] = {
      {"no_padding_two_left", "Zm8", "fo"},
      {"no_padding_one_left", "Zg", "f"},
      {"whitespace_inside", "Zm9v\nYm Fy\t", "foobar"},
      {"mime_line_breaks", "Zm9v\r\nYmFy\r\n", "foobar"},
      {"whitespace_around_padding", "Zg = = \n", "f"},
      {"leading_whitespace", " \v\fZm9v", "foo"},
      {"empty", "", ""},
      {"only_whitespace", " \n\t", ""},
      {"non_canonical_tail_bits", "Zh==", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto decoded = base64_decode(c.text);
    EXPECT_TRUE(decoded.ok()) << base64_fault_reason("data_b64", c.text, decoded);
    EXPECT_EQ(decoded.bytes, bytes(c.plain));
    EXPECT_EQ(base64_decoded_size(c.text), c.plain.size());
    EXPECT_EQ(base64_decodes_empty(c.text), c.plain.empty());
  }
}

// What a careless client sends: each refused where it stops being base64,
// and the reason names that place.
TEST(Base64Decode, RefusesAnythingElseAtTheFirstBadCharacter) {
  // An empty reason means that only fault and offset are checked. Padding faults differ by place:
  // in Zg=== the third = is misplaced at 4, in Zg==Zm9v the Z at 4 follows complete padding, and
  // Zg= stops short at 3, the size of the text. The literal after \xA9 is split so that the b is
  // not read as another hex digit.
  const struct {
    const char* label;
    std::string text;
    Base64Fault fault;
    std::size_t offset;
    std::string reason;
  } cases[] = {
      {"base64url_minus", "ab-d", Base64Fault::not_alphabet, 2,
       "data_b64 is not standard base64: '-' at offset 2 is outside the alphabet"},
      {"base64url_underscore", "Zm9v_w", Base64Fault::not_alphabet, 4, ""},
      {"punctuation", "!!!notbase64", Base64Fault::not_alphabet, 0, ""},
      {"padding_then_more", "aGVsbG8=d29ybGQ=", Base64Fault::after_padding, 8,
       "data_b64 is not standard base64: 'd' at offset 8 follows the padding"},
      {"padding_then_garbage", "aGVsbG8=garbage", Base64Fault::after_padding, 8, ""},
      {"lone_last_character", "aGVsbG8gd", Base64Fault::lone_character, 8,
       "data_b64 is not standard base64: 'd' at offset 8 is a final group of one character"},
      {"lone_character_then_space", "Z \n", Base64Fault::lone_character, 0, ""},
      {"non_ascii", "aGVs\xC3\xA9" "bG8=", Base64Fault::not_alphabet, 4,
       "data_b64 is not standard base64: byte 0xC3 at offset 4 is outside the alphabet"},
      {"zero_byte", std::string("Zm\0" "9v", 5), Base64Fault::not_alphabet, 2, ""},
      {"only_padding", "====", Base64Fault::misplaced_padding, 0,
       "data_b64 is not standard base64: '=' at offset 0 is not padding of the final group"},
      {"padding_after_one", "Zm9vY=", Base64Fault::misplaced_padding, 5, ""},
      {"three_pads", "Zg===", Base64Fault::misplaced_padding, 4, ""},
      {"two_pads_after_three", "Zm8==", Base64Fault::misplaced_padding, 4, ""},
      {"padding_cut_short", "Zg=", Base64Fault::short_padding, 3,
       "data_b64 is not standard base64: the padding stops short at offset 3"},
      {"padding_mid_text", "Zg==Zm9v", Base64Fault::after_padding, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto decoded = base64_decode(c.text);
    EXPECT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.fault, c.fault);
    EXPECT_EQ(decoded.offset, c.offset);
    // Groups decoded before the fault must not come back: aGVsbG8gd has two whole groups ahead of
    // its lone d, yet the result is empty.
    EXPECT_TRUE(decoded.bytes.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(base64_fault_reason("data_b64", c.text, decoded), c.reason);
    }
  }
}

// Random bytes, encoded, with whitespace sprinkled in and the padding kept
// or left out, decode to the bytes; the same text with any one character
// replaced by one outside the alphabet is refused at that offset. Groups
// of four decode together and odd characters one by one, so the sweep
// puts them everywhere relative to the groups.
TEST(Base64Decode, StandardTextRoundTripsAndAnySingleBadCharacterIsRefusedThere) {
  std::mt19937 random(20261216);
  const std::string whitespace = " \t\n\r\f\v";
  std::string outside;
  for (int c = 0; c < 256; ++c) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    // The = is left out because it would cause a padding fault or pass as real padding, and
    // whitespace because the decoder skips it. That leaves 256 - 64 - 1 - 6 = 185 characters.
    if (!alphabet && c != '=' && whitespace.find(static_cast<char>(c)) == std::string::npos) {
      outside.push_back(static_cast<char>(c));
    }
  }
  std::size_t refusals_checked = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> data(random() % 64);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    std::string text = base64_encode(data);
    if (random() % 2 == 0) {
      while (!text.empty() && text.back() == '=') text.pop_back();
    }
    for (int spaces = static_cast<int>(random() % 6); spaces > 0; --spaces) {
      // Positions run up to the size itself, so whitespace can also land at the end, and an empty
      // text causes no remainder by zero.
      text.insert(random() % (text.size() + 1), 1, whitespace[random() % whitespace.size()]);
    }
    SCOPED_TRACE(text);
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << base64_fault_reason("text", text, decoded);
    ASSERT_EQ(decoded.bytes, data);
    ASSERT_EQ(base64_decoded_size(text), data.size());
    ASSERT_EQ(base64_decodes_empty(text), data.empty());
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string broken = text;
      broken[at] = outside[random() % outside.size()];
      const auto refused = base64_decode(broken);
      ASSERT_FALSE(refused.ok()) << "offset " << at;
      // This holds inside the padding too: if the second = of Zg== becomes !, the fault has to be
      // not_alphabet at 3, not short_padding.
      ASSERT_EQ(refused.fault, Base64Fault::not_alphabet) << "offset " << at;
      ASSERT_EQ(refused.offset, at);
      ++refusals_checked;
    }
  }
  // Guards against a sweep that passes because it hardly ran: 300 rounds of some 40 characters on
  // average come to about 12000.
  EXPECT_GT(refusals_checked, 10000u);
}

}  // namespace
}  // namespace qel::protocol
