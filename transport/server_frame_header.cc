/*
 * Encodes a frame header into a fixed ten-byte array, choosing the shortest length form that fits
 * the payload.
 */
#include "transport/server_frame_header.h"

namespace qel::transport {

ServerFrameHeader::ServerFrameHeader(Opcode opcode, bool fin, std::uint64_t payload_bytes) {
  bytes_[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  std::size_t length_bytes = 0;
  if (payload_bytes < 126) {
    bytes_[1] = static_cast<std::uint8_t>(payload_bytes);
  } else if (payload_bytes <= 0xffff) {
    bytes_[1] = 126;
    length_bytes = 2;
  } else {
    bytes_[1] = 127;
    length_bytes = 8;
  }
  // Network order.
  for (std::size_t i = 0; i < length_bytes; ++i) {
    // Filled from the last byte back: a payload of 300 (0x012c) puts 0x2c in bytes_[3] and 0x01 in
    // bytes_[2].
    bytes_[1 + length_bytes - i] = static_cast<std::uint8_t>(payload_bytes >> (8 * i));
  }
  size_ = 2 + length_bytes;
}

}  // namespace qel::transport
