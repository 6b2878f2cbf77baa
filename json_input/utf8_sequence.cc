#include "json_input/utf8_sequence.h"

#include <cstdint>

namespace qel::json_input {

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + pos;
  const std::size_t available = text.size() - pos;
  const std::uint8_t lead = *p;
  if (lead < 0x80) return 1;
  std::size_t continuation = 0;
  // Bounds of the first continuation byte rule out overlong forms,
  // surrogates and code points above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead == 0xE0) {
    continuation = 2;
    low = 0xA0;
  } else if (lead == 0xED) {
    continuation = 2;
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuation = 2;
  } else if (lead == 0xF0) {
    continuation = 3;
    low = 0x90;
  } else if (lead == 0xF4) {
    continuation = 3;
    high = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation = 3;
  } else {
    return 0;  // 0x80..0xC1 and 0xF5..0xFF never start a sequence
  }
  if (available <= continuation) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i <= continuation; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return continuation + 1;
}

}  // namespace qel::json_input
