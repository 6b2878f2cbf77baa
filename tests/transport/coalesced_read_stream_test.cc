#include "transport/coalesced_read_stream.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace qel::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A stream on one end of a loopback connection and the peer's socket.
struct Connected {
  asio::io_context io;
  tcp::socket peer{io};
  CoalescedReadStream stream{[this] {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    return tcp::socket(acceptor.accept(asio::make_strand(io)));
  }()};

  struct Read {
    boost::system::error_code ec;
    std::string bytes;
    bool inline_completion = false;
  };
  // One read of at most `size` bytes, run to its end.
  Read read(std::size_t size) {
    Read out;
    std::string into(size, '\0');
    bool started = false;
    bool done = false;
    stream.async_read_some(asio::buffer(into), [&](boost::system::error_code ec,
                                                   std::size_t bytes) {
      out.ec = ec;
      out.bytes = into.substr(0, bytes);
      out.inline_completion = !started;
      done = true;
    });
    started = true;
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    return out;
  }
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

struct ReadsCase {
  const char* name;
  std::vector<std::size_t> sizes;  // asked in turn, the last again until all came
};

class CoalescedReadsTest : public ::testing::TestWithParam<ReadsCase> {};

// Whatever the mix of small reads (served from one read ahead) and large
// ones (straight into the caller's memory), the bytes come whole, in order,
// each read at most what it asked and never completed inline, and the peer's
// close is told once every byte read ahead has been handed on.
TEST_P(CoalescedReadsTest, HandsOnEveryByteInOrderThenTheEnd) {
  const std::string sent = pattern(300 * 1024 + 17);
  Connected c;
  asio::write(c.peer, asio::buffer(sent));
  c.peer.shutdown(tcp::socket::shutdown_send);

  std::string got;
  std::size_t turn = 0;
  const auto& sizes = GetParam().sizes;
  for (;;) {
    const std::size_t asked = sizes[std::min(turn++, sizes.size() - 1)];
    const Connected::Read r = c.read(asked);
    EXPECT_FALSE(r.inline_completion) << "read " << turn;
    if (r.ec) {
      EXPECT_EQ(r.ec, asio::error::eof);
      EXPECT_TRUE(r.bytes.empty());
      break;
    }
    ASSERT_GT(r.bytes.size(), 0u) << "read " << turn;
    ASSERT_LE(r.bytes.size(), asked) << "read " << turn;
    got += r.bytes;
    ASSERT_LE(got.size(), sent.size());
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "bytes differ";
  // The socket's own count holds every byte, read ahead or not.
  EXPECT_EQ(c.stream.next_layer().rate_policy().read(), sent.size());
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, CoalescedReadsTest,
    ::testing::Values(
        ReadsCase{"SmallOnly", {2}},
        ReadsCase{"FrameHeadersAndBodies", {1536, 2568}},
        ReadsCase{"LargeOnly", {CoalescedReadStream::kReadBytes}},
        ReadsCase{"SmallThenLargeWhileReadAhead", {10, 200 * 1024, 100, 1 << 20}},
        ReadsCase{"OneByteThenAll", {1, 1 << 20}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::transport

namespace qel::transport {
namespace {

// What is taken off the socket and not yet handed on never passes the
// limit its owner set (what it may hold); each read takes no more than it
// asked or the limit, and every byte still comes whole. Limits a few bytes
// past the read (a frame's rest and the next header) take those bytes in
// the same read.
TEST(CoalescedReadStreamTest, ReadsAheadNoMoreThanTheLimit) {
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{101}, 100 + CoalescedReadStream::kFrameHeaderMax,
        std::size_t{1000}, std::size_t{5000}, CoalescedReadStream::kReadBytes}) {
    const std::string sent = pattern(200'000);
    Connected c;
    asio::write(c.peer, asio::buffer(sent));
    c.stream.limit_read_ahead(limit);
    std::string got;
    while (got.size() < sent.size()) {
      const Connected::Read r = c.read(100);
      ASSERT_FALSE(r.ec) << limit;
      got += r.bytes;
      const std::uint64_t taken = c.stream.next_layer().rate_policy().read();
      EXPECT_EQ(taken - got.size(), c.stream.read_ahead()) << limit;
      EXPECT_LE(c.stream.read_ahead(), std::max<std::size_t>(limit, 100) - r.bytes.size())
          << limit;
    }
    EXPECT_TRUE(got == sent) << limit;
  }
}

}  // namespace
}  // namespace qel::transport
