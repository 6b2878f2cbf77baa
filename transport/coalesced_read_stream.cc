#include "transport/coalesced_read_stream.h"

namespace qel::transport {

CoalescedReadStream::CoalescedReadStream(boost::asio::ip::tcp::socket socket)
    : next_(std::move(socket)) {}

void CoalescedReadStream::drop_ahead() {
  ahead_.reset();
  held_ = nullptr;
  begin_ = end_ = 0;
}

void CoalescedReadStream::hold_close(std::size_t bytes) {
  close_held_ = true;
  // A close frame from the stream is short: its length is in the second
  // byte, its code in the two after.
  const bool has_code = bytes == held_head_.size() && (held_head_[1] & 0x7f) >= 2;
  held_close_code_ = has_code ? static_cast<std::uint16_t>(held_head_[2] << 8 | held_head_[3]) : 1000;
}

void teardown(boost::beast::role_type role, CoalescedReadStream& stream,
              boost::system::error_code& ec) {
  if (stream.close_held()) {
    ec = {};
    return;
  }
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace qel::transport
