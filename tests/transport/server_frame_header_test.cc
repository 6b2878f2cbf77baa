/*
 * Compares the header bytes made for a server's WebSocket frame with a table of expected bytes,
 * one row for each opcode, fin and payload length tried.
 */
#include "transport/server_frame_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>

namespace qel::transport {
namespace {

using Opcode = ServerFrameHeader::Opcode;

struct FrameHeaderCase {
  Opcode opcode;
  bool fin;
  std::uint64_t payload;
  std::string bytes;
};

// The size is passed explicitly because a header may hold zero bytes, at which a plain C string
// would end.
std::string frame_header_bytes(const ServerFrameHeader& header) {
  const auto buffer = header.buffer();
  return std::string(static_cast<const char*>(buffer.data()), buffer.size());
}

// The length takes 7 bits up to 125, then 16 bits, then 64, in network
// order; no mask.
TEST(ServerFrameHeader, LengthInItsShortestFormAfterFinAndOpcode) {
  // Lengths sit on both sides of each change of form. In the third row 0x82 is fin (0x80) plus
  // binary (2), 0x7e announces a 16-bit length, and 0x007e is 126.
  const FrameHeaderCase cases[] = {
      {Opcode::text, true, 0, std::string("\x81\x00", 2)},
      {Opcode::continuation, false, 125, std::string("\x00\x7d", 2)},
      {Opcode::binary, true, 126, std::string("\x82\x7e\x00\x7e", 4)},
      {Opcode::close, true, 65535, "\x88\x7e\xff\xff"},
      {Opcode::text, false, 65536, std::string("\x01\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {Opcode::continuation, true, 0x0102030405060708ull,
       std::string("\x80\x7f\x01\x02\x03\x04\x05\x06\x07\x08", 10)},
  };
  for (const FrameHeaderCase& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(frame_header_bytes(ServerFrameHeader(c.opcode, c.fin, c.payload)), c.bytes);
  }
}

}  // namespace
}  // namespace qel::transport
