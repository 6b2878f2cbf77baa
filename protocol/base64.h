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

// Lenient decoder; it never fails. Bytes outside the standard alphabet below
// 0x80 (whitespace, "-", "_", ...) are skipped; decoding stops at the first
// "=" or at the first byte of 0x80 or more; leftover bits at the end are
// dropped. Callers that expect a size check the result themselves. Groups
// of four alphabet characters are decoded together.
std::vector<std::uint8_t> base64_decode(std::string_view text);

// What base64_decode(text).size() would be, found without decoding: one
// pass over the text.
std::size_t base64_decoded_size(std::string_view text);

// True when base64_decode(text) would be empty (fewer than two characters
// of the alphabet before it stops); reads no further than the second one.
bool base64_decodes_empty(std::string_view text);

}  // namespace qel::protocol
