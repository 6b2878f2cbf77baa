#include "protocol/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qel::protocol {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Encode, FollowsRfc4648Vectors) {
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
    EXPECT_EQ(base64_decode(c.encoded), bytes(c.plain));
  }
}

TEST(Base64, EveryLengthAndByteValueRoundTrips) {
  std::vector<std::uint8_t> data;
  for (int length = 0; length <= 300; ++length) {
    const auto encoded = base64_encode(data);
    ASSERT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
    ASSERT_EQ(base64_decode(encoded), data) << "length " << length;
    ASSERT_EQ(base64_decoded_size(encoded), data.size()) << "length " << length;
    data.push_back(static_cast<std::uint8_t>(length * 151 + 7));
  }
}

TEST(Base64Decode, IsLenientAsDocumented) {
  const struct {
    const char* label;
    std::string text;
    std::string plain;
  } cases[] = {
      {"no_padding", "Zm8", "fo"},
      {"whitespace_inside", "Zm9v\nYm Fy\t", "foobar"},
      {"stops_at_first_padding", "Zg==Zm9v", "f"},
      {"stops_at_high_byte", "Zm9v\xC3\xA9Zm9v", "foo"},
      {"url_safe_chars_skipped", "-_Zm9v", "foo"},
      {"zero_byte_skipped", std::string("Zm\0" "9v", 5), "foo"},
      {"single_char", "Z", ""},
      {"empty", "", ""},
      {"non_canonical_tail", "Zh==", "f"},
      {"only_padding", "====", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(base64_decode(c.text), bytes(c.plain));
    EXPECT_EQ(base64_decoded_size(c.text), c.plain.size());
    EXPECT_EQ(base64_decodes_empty(c.text), c.plain.empty());
  }
}

// Groups of four alphabet characters are decoded together, anything else
// one character at a time. A leading space (skipped) sends the whole text
// down the one-at-a-time path: both must give the same bytes, wherever the
// odd characters fall relative to the groups.
TEST(Base64Decode, GroupsDecodeAsCharacterByCharacter) {
  const std::string clean = base64_encode(bytes("the quick brown fox jumps over the lazy dog!"));
  const std::vector<std::string> odd = {" ", "\n", "-", "=", "\xC3", std::string(1, '\0'), "==",
                                        "\r\n", "A", "AB"};
  std::size_t checked = 0;
  for (std::size_t at = 0; at <= clean.size(); ++at) {
    for (const auto& insert : odd) {
      for (const auto& second : odd) {
        std::string text = clean;
        text.insert(at, insert);
        text.insert(std::min(text.size(), at + 5), second);
        SCOPED_TRACE(text);
        const auto decoded = base64_decode(text);
        ASSERT_EQ(decoded, base64_decode(" " + text));
        ASSERT_EQ(decoded.size(), base64_decoded_size(text));
        ASSERT_EQ(base64_decodes_empty(text), decoded.empty());
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000u);
}

}  // namespace
}  // namespace qel::protocol
