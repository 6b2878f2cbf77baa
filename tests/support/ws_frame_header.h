#pragma once

// The header of a client's WebSocket frame, built by hand so a test or a
// load tool can send a frame a piece at a time, or declare a length it never
// sends.

#include <cstdint>
#include <string>

namespace qel::test {

inline constexpr std::uint8_t kWsContinuation = 0x0;
inline constexpr std::uint8_t kWsText = 0x1;
inline constexpr std::uint8_t kWsBinary = 0x2;
inline constexpr std::uint8_t kWsPing = 0x9;
inline constexpr std::uint8_t kWsPong = 0xa;

// FIN (when `final`) and `opcode`, the length `bytes` in its shortest form
// with the mask bit set, then a mask key of zeros: the payload goes as is.
inline std::string masked_frame_header(std::uint8_t opcode, bool final, std::uint64_t bytes) {
  std::string header(1, static_cast<char>((final ? 0x80 : 0) | opcode));
  int length_bytes = 8;
  if (bytes < 126) {
    header.push_back(static_cast<char>(0x80 | bytes));
    length_bytes = 0;
  } else if (bytes < 65536) {
    header.push_back('\xfe');
    length_bytes = 2;
  } else {
    header.push_back('\xff');
  }
  for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8) {
    header.push_back(static_cast<char>((bytes >> shift) & 0xff));
  }
  header.append(4, '\0');
  return header;
}

}  // namespace qel::test
