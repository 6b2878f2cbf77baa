#include "transport/coalesced_read_stream.h"

namespace qel::transport {

CoalescedReadStream::CoalescedReadStream(boost::asio::ip::tcp::socket socket)
    : next_(std::move(socket)) {}

void CoalescedReadStream::drop_ahead() {
  ahead_.reset();
  held_ = nullptr;
  begin_ = end_ = 0;
}

void teardown(boost::beast::role_type role, CoalescedReadStream& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace qel::transport
