// Any text: the strict decoder either yields at most 3 bytes per 4
// characters, as many as its size says, that encode back to text it
// decodes alike, or refuses at an offset inside the text (its end only for
// padding cut short); a leading space moves nothing but the offset. Any
// bytes, encoded, with whitespace put in and the padding kept or left out
// as the input says, decode to themselves; one character of that text
// replaced by a byte outside the alphabet is refused at its offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/base64.h"

namespace {

bool outside_alphabet(std::uint8_t c) {
  const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
  const bool space = c == ' ' || (c >= '\t' && c <= '\r');
  return !alphabet && !space && c != '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = base64_decode(text);
  const auto shifted = base64_decode(" " + std::string(text));
  if (shifted.fault != decoded.fault || shifted.bytes != decoded.bytes) std::abort();
  if (decoded.ok()) {
    if (decoded.bytes.size() > size * 3 / 4) std::abort();
    if (base64_decoded_size(text) != decoded.bytes.size()) std::abort();
    if (base64_decodes_empty(text) != decoded.bytes.empty()) std::abort();
    if (base64_decode(base64_encode(decoded.bytes)).bytes != decoded.bytes) std::abort();
  } else {
    if (!decoded.bytes.empty() || shifted.offset != decoded.offset + 1) std::abort();
    if (decoded.offset > size || (decoded.offset == size && decoded.fault != Base64Fault::short_padding)) {
      std::abort();
    }
  }

  // The input as bytes to encode; its first bytes choose where whitespace
  // goes, whether the padding stays and which character is replaced.
  std::string encoded = base64_encode(data, size);
  if (size > 0 && (data[0] & 1) != 0) {
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  }
  for (std::size_t i = 1; i < size && i < 9; ++i) {
    encoded.insert(data[i] % (encoded.size() + 1), 1, " \t\n\r"[data[i] >> 6]);
  }
  const auto round_trip = base64_decode(encoded);
  if (!round_trip.ok() || round_trip.bytes.size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i) {
    if (round_trip.bytes[i] != data[i]) std::abort();
  }
  if (!encoded.empty() && size > 0) {
    const std::size_t at = (std::size_t{data[size - 1]} * 257 + size) % encoded.size();
    std::uint8_t bad = data[size / 2];
    while (!outside_alphabet(bad)) bad = static_cast<std::uint8_t>(bad + 37);
    encoded[at] = static_cast<char>(bad);
    const auto refused = base64_decode(encoded);
    if (refused.ok() || refused.fault != Base64Fault::not_alphabet || refused.offset != at) {
      std::abort();
    }
  }
  return 0;
}
