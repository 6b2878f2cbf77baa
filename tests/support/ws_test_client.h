#pragma once

// A small blocking WebSocket client over Beast for tests and benchmarks. Each
// call runs the client's own I/O context for at most `timeout`, so a silent
// server fails the test instead of hanging it. The Beast stream lives in the
// source file, so that the tests including this header do not compile it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/beast/core/error.hpp>

namespace qel::test {

struct WsMessage {
  bool ok = false;  // false: the read failed (see error / close_code)
  bool binary = false;
  std::string data;
  boost::beast::error_code error;
  std::uint16_t close_code = 0;  // the peer's close code when error is "closed"
  std::string close_reason;
};

class WsTestClient {
 public:
  using Headers = std::map<std::string, std::string>;

  explicit WsTestClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~WsTestClient();

  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Connects to 127.0.0.1:port (or the server address set) and completes
  // the WebSocket handshake. A `local_address` (any of 127/8 on Linux)
  // makes the connection come from there instead of 127.0.0.1.
  boost::beast::error_code connect(std::uint16_t port, const Headers& headers = {},
                                   const std::string& local_address = "");

  // The address the next connect goes to, "::1" for one over IPv6.
  void set_server_address(std::string address) { server_address_ = std::move(address); }

  // Beast's default: messages go out in frames of 4 KiB. Off: one frame
  // each.
  void set_auto_fragment(bool on);

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);

  // Writes the header of one text frame declaring `declared_bytes` of
  // payload, then only `head` of it (straight onto the TCP connection, as a
  // sender that stalls would); the rest is never sent. Not `final`: the
  // frame says more frames of its message follow.
  boost::beast::error_code send_partial_text(std::uint64_t declared_bytes,
                                             const std::string& head, bool final = true);
  // The same one piece at a time, for a sender that paces itself: the
  // header of a text frame (a continuation frame when `continuation`), and
  // then its payload bytes as they are handed over. A ping frame may go
  // between frames.
  boost::beast::error_code send_frame_header(std::uint64_t declared_bytes, bool final,
                                             bool continuation = false);
  boost::beast::error_code send_raw(const std::string& payload);
  boost::beast::error_code send_ping_frame();

  WsMessage read();

  // Counts pings from the server while reading; reads until `timeout`.
  int count_pings_for(std::chrono::milliseconds duration);

  // The socket's receive buffer (SO_RCVBUF) from the next connect on: a
  // small one leaves what the client does not read with the server.
  void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }
  // Reads one message as a slow reader would: at most `step` bytes at a
  // time, pausing `pause` after each (pings are still answered).
  WsMessage read_slowly(std::size_t step, std::chrono::milliseconds pause);

  void close(std::uint16_t code = 1000);

  // Drops the TCP connection with a reset (SO_LINGER 0).
  void reset();

  // Reads one message, or when none is whole within `quiet`, drops the
  // connection with a reset then (the read fails timed_out): a client that
  // takes what has come and leaves as soon as nothing more arrives.
  WsMessage read_or_reset(std::chrono::milliseconds quiet);

 private:
  struct Connection;  // the I/O context and the WebSocket stream

  void run_until(bool& done);
  // run_until for a read; on a timeout closes the socket and returns false.
  bool run_read_until(bool& done);

  // Fills `message` from the stream's state after a read that ended with
  // `error`.
  void finish_read(WsMessage& message, boost::beast::error_code error, std::string data);

  std::chrono::milliseconds timeout_;
  int receive_buffer_ = 0;  // 0: the system's
  std::string server_address_ = "127.0.0.1";
  std::unique_ptr<Connection> connection_;
};

}  // namespace qel::test
