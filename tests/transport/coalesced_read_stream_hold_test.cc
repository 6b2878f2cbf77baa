// While its owner says so, the close frame the WebSocket stream writes by
// itself is held back with the teardown after it: nothing reaches the peer,
// and the connection stays up for the owner's own frames.

#include "transport/coalesced_read_stream.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace qel::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HoldConnected {
  asio::io_context io;
  tcp::socket peer{io};
  CoalescedReadStream stream{[this] {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    return tcp::socket(acceptor.accept(asio::make_strand(io)));
  }()};

  std::size_t write(const std::string& bytes) {
    std::size_t written = 0;
    asio::async_write(stream, asio::buffer(bytes),
                      [&](boost::system::error_code ec, std::size_t n) {
                        EXPECT_FALSE(ec) << ec.message();
                        written = n;
                      });
    io.restart();
    io.run();
    return written;
  }

  void teardown() {
    bool done = false;
    async_teardown(boost::beast::role_type::server, stream, [&](boost::system::error_code) {
      done = true;
    });
    io.restart();
    io.run();
    EXPECT_TRUE(done);
  }

  std::string peer_reads(std::size_t bytes) {
    std::string got(bytes, '\0');
    boost::system::error_code ec;
    asio::read(peer, asio::buffer(got), ec);
    EXPECT_FALSE(ec) << ec.message();
    return got;
  }
};

const std::string kHeldClose1002("\x88\x02\x03\xea", 4);

TEST(CoalescedReadStreamHold, AHeldCloseAndItsTeardownLeaveTheConnectionToTheOwner) {
  HoldConnected c;
  c.stream.hold_closes_while([] { return true; });
  EXPECT_EQ(c.write(kHeldClose1002), kHeldClose1002.size());
  EXPECT_TRUE(c.stream.close_held());
  EXPECT_EQ(c.stream.held_close_code(), 1002);
  c.teardown();
  // The owner's own frames go out, the first bytes the peer sees.
  c.stream.hold_closes_while(nullptr);
  EXPECT_EQ(c.write("own"), 3u);
  EXPECT_EQ(c.peer_reads(3), "own");
}

TEST(CoalescedReadStreamHold, WithoutTheOwnersSayTheCloseAndTeardownGoOut) {
  HoldConnected c;
  c.stream.hold_closes_while([] { return false; });
  EXPECT_EQ(c.write(kHeldClose1002), kHeldClose1002.size());
  EXPECT_FALSE(c.stream.close_held());
  EXPECT_EQ(c.peer_reads(kHeldClose1002.size()), kHeldClose1002);
  c.peer.shutdown(tcp::socket::shutdown_send);
  c.teardown();
  char byte = 0;
  boost::system::error_code ec;
  c.peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace qel::transport
