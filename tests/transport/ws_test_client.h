#pragma once

// A small blocking WebSocket client over Beast for tests and benchmarks. Each
// call runs the client's own I/O context for at most `timeout`, so a silent
// server fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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

  explicit WsTestClient(std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout), ws_(ioc_) {}

  // Connects to 127.0.0.1:port and completes the WebSocket handshake. A
  // `local_address` (any of 127/8 on Linux) makes the connection come from
  // there instead of 127.0.0.1.
  boost::beast::error_code connect(std::uint16_t port, const Headers& headers = {},
                                   const std::string& local_address = "") {
    boost::beast::error_code ec;
    auto& socket = boost::beast::get_lowest_layer(ws_);
    if (!local_address.empty()) {
      socket.open(boost::asio::ip::tcp::v4(), ec);
      if (!ec) socket.bind({boost::asio::ip::make_address(local_address), 0}, ec);
      if (ec) return ec;
    }
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [headers](boost::beast::websocket::request_type& request) {
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    bool done = false;
    ws_.async_handshake("127.0.0.1", "/", [&](boost::beast::error_code e) {
      ec = e;
      done = true;
    });
    run_until(done);
    if (!done) ec = boost::asio::error::timed_out;
    return ec;
  }

  void send_text(const std::string& text) {
    ws_.text(true);
    boost::beast::error_code ec;
    ws_.write(boost::asio::buffer(text), ec);
  }

  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    boost::beast::error_code ec;
    ws_.write(boost::asio::buffer(bytes), ec);
  }

  WsMessage read() {
    WsMessage message;
    boost::beast::flat_buffer buffer;
    bool done = false;
    ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) {
      message.error = ec;
      done = true;
    });
    run_until(done);
    if (!done) {
      boost::beast::get_lowest_layer(ws_).close();
      ioc_.restart();
      ioc_.run();
      message.error = boost::asio::error::timed_out;
      return message;
    }
    message.ok = !message.error;
    message.binary = ws_.got_binary();
    message.data = boost::beast::buffers_to_string(buffer.data());
    if (message.error == boost::beast::websocket::error::closed) {
      message.close_code = static_cast<std::uint16_t>(ws_.reason().code);
      message.close_reason = std::string(ws_.reason().reason.c_str());
    }
    return message;
  }

  // Counts pings from the server while reading; reads until `timeout`.
  int count_pings_for(std::chrono::milliseconds duration) {
    int pings = 0;
    ws_.control_callback([&](boost::beast::websocket::frame_type kind,
                             boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::ping) ++pings;
    });
    boost::beast::flat_buffer buffer;
    ws_.async_read(buffer, [](boost::beast::error_code, std::size_t) {});
    ioc_.restart();
    ioc_.run_for(duration);
    ws_.control_callback();
    return pings;
  }

  void close(std::uint16_t code = 1000) {
    boost::beast::error_code ec;
    bool done = false;
    ws_.async_close(boost::beast::websocket::close_reason(
                        static_cast<boost::beast::websocket::close_code>(code)),
                    [&](boost::beast::error_code e) {
                      ec = e;
                      done = true;
                    });
    run_until(done);
  }

  // Drops the TCP connection with a reset (SO_LINGER 0).
  void reset() {
    auto& socket = boost::beast::get_lowest_layer(ws_);
    boost::beast::error_code ec;
    socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& stream() { return ws_; }

 private:
  void run_until(bool& done) {
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_until(deadline);
    }
  }

  std::chrono::milliseconds timeout_;
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace qel::test
