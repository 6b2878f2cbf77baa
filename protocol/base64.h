#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::protocol {

// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks;
// exactly 4 * ceil(length / 3) characters. Pure; any thread.
std::string base64_encode(const std::uint8_t* data, std::size_t length);
std::string base64_encode(const std::vector<std::uint8_t>& data);
// The same characters written to `out`, which has room for
// 4 * ceil(length / 3) of them: for a text the encoding is part of.
void base64_encode_to(const std::uint8_t* data, std::size_t length, char* out);

// Why a text is not standard base64.
enum class Base64Fault {
  none,
  not_alphabet,       // a character outside the standard alphabet and whitespace
  misplaced_padding,  // "=" where the final group cannot end, or one too many
  after_padding,      // an alphabet character after the padding
  short_padding,      // the padding stops short of the group's four characters
  lone_character,     // a final group of one character, which makes no byte
};

// A strict decode: the bytes, or where the text stopped being base64.
struct Base64Decoded {
  std::vector<std::uint8_t> bytes;  // empty unless ok()
  Base64Fault fault = Base64Fault::none;
  // Offset of the first character refused (of the text's end for
  // short_padding). Meaningful only when !ok().
  std::size_t offset = 0;

  bool ok() const { return fault == Base64Fault::none; }
};

// Strict decoder of the standard alphabet: ASCII whitespace may stand
// between any two characters; "=" only completes the final group (one after
// three characters, two after two), and then only whitespace may follow;
// padding may be left out; a final group of one character is refused.
// Leftover bits of the final group are dropped. One pass; groups of four
// alphabet characters are decoded together. Pure; any thread.
Base64Decoded base64_decode(std::string_view text);

// The refusal's reason for a text that did not decode: the field, what was
// wrong and its offset, e.g. `data_b64 is not standard base64: '-' at
// offset 12`. `text` is the text given to base64_decode.
std::string base64_fault_reason(std::string_view field, std::string_view text,
                                const Base64Decoded& decoded);

// What base64_decode(text).bytes.size() is when the text decodes, found
// without decoding: one pass counting alphabet characters.
std::size_t base64_decoded_size(std::string_view text);

// True when the text has fewer than two alphabet characters, so it decodes
// to nothing if it decodes at all; reads no further than the second one.
bool base64_decodes_empty(std::string_view text);

}  // namespace qel::protocol
