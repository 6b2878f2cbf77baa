#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>

namespace qel::transport {

// The header of one WebSocket frame a server sends: FIN, the opcode and the
// payload length in 7, 16 or 64 bits, unmasked. For frames written straight
// on the socket once the WebSocket stream has failed (see WsSession).
class ServerFrameHeader {
 public:
  enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8 };

  ServerFrameHeader() = default;
  ServerFrameHeader(Opcode opcode, bool fin, std::uint64_t payload_bytes);

  boost::asio::const_buffer buffer() const { return boost::asio::buffer(bytes_.data(), size_); }

 private:
  std::array<std::uint8_t, 10> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace qel::transport
