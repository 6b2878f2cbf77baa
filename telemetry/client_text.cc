#include "telemetry/client_text.h"

#include <algorithm>
#include <cstdint>

#include "json_input/utf8_sequence.h"

namespace qel::telemetry {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// How many bytes from text[pos] on still begin a well-formed character
// (at least 1) when none is complete there: the bytes one U+FFFD stands for.
// Second-byte ranges follow RFC 3629, so overlong forms, surrogates and
// code points past U+10FFFF end the subsequence where the writer's decoder
// rejects them.
std::size_t bad_subsequence_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length && pos + taken < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[pos + taken]);
    if (byte < low || byte > high) break;
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  return taken;
}

}  // namespace

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  // The common case, a short ASCII text (an address, an id), is kept whole.
  if (text.size() <= max_bytes &&
      std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
    return std::string(text);
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = json_input::utf8_sequence_length(text, pos);
    std::string_view piece = text.substr(pos, length);
    if (length == 0) {
      length = bad_subsequence_length(text, pos);
      piece = kReplacement;
    }
    if (out.size() + piece.size() > max_bytes) {
      out += kCutMarker;
      return out;
    }
    out += piece;
    pos += length;
  }
  return out;
}

}  // namespace qel::telemetry
