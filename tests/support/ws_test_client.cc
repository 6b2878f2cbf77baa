/*
 * Turns asynchronous WebSocket operations into calls that block for a limited time. The handshake,
 * message reads and the close start operations whose handlers set a flag, and run_until drives the
 * private I/O context until the flag is set or the timeout passes. Whole messages go out through
 * blocking writes on the stream, while hand-built frame pieces are written to the TCP socket
 * beneath it. connect must come first, and a message read that times out closes the socket, which
 * ends the connection.
 */
#include "tests/support/ws_test_client.h"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/ws_frame_header.h"

namespace qel::test {

// The stream is built on `ioc`, so `ioc` must stay declared first: it is then constructed before
// the stream and destroyed after it.
struct WsTestClient::Connection {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
};

WsTestClient::WsTestClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), connection_(std::make_unique<Connection>()) {}

// Defaulted here because unique_ptr can delete a Connection only where the type is complete.
WsTestClient::~WsTestClient() = default;

boost::beast::error_code WsTestClient::connect(std::uint16_t port, const Headers& headers,
                                               const std::string& local_address) {
  auto& ws = connection_->ws;
  boost::beast::error_code ec;
  auto& socket = boost::beast::get_lowest_layer(ws);
  // Both options need an open socket before the connect, and it is opened as IPv4. Without them
  // socket.connect opens it in the family of the server address.
  if (!local_address.empty() || receive_buffer_ != 0) {
    socket.open(boost::asio::ip::tcp::v4(), ec);
    // Before the connect: the window the handshake offers follows it.
    if (!ec && receive_buffer_ != 0) {
      socket.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer_), ec);
    }
    if (!ec && !local_address.empty()) {
      socket.bind({boost::asio::ip::make_address(local_address), 0}, ec);
    }
    if (ec) return ec;
  }
  socket.connect({boost::asio::ip::make_address(server_address_), port}, ec);
  if (ec) return ec;
  // Sends small frame pieces at once instead of holding them back until earlier data is
  // acknowledged.
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  ws.set_option(boost::beast::websocket::stream_base::decorator(
      [headers](boost::beast::websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
  bool done = false;
  ws.async_handshake("127.0.0.1", "/", [&](boost::beast::error_code e) {
    ec = e;
    done = true;
  });
  run_until(done);
  // The handler has not run, so `ec` still holds the result of an earlier step and must be set
  // here.
  if (!done) ec = boost::asio::error::timed_out;
  return ec;
}

void WsTestClient::set_auto_fragment(bool on) { connection_->ws.auto_fragment(on); }

void WsTestClient::send_text(const std::string& text) {
  connection_->ws.text(true);
  boost::beast::error_code ec;
  connection_->ws.write(boost::asio::buffer(text), ec);
}

void WsTestClient::send_binary(const std::string& bytes) {
  connection_->ws.binary(true);
  boost::beast::error_code ec;
  connection_->ws.write(boost::asio::buffer(bytes), ec);
}

boost::beast::error_code WsTestClient::send_partial_text(std::uint64_t declared_bytes,
                                                         const std::string& head,
                                                         bool final) {
  if (auto ec = send_frame_header(declared_bytes, final)) return ec;
  return send_raw(head);
}

// For example, a text frame that is not final and declares 70000 bytes gets a 14-byte header: 01
// ff, the length as 00 00 00 00 00 01 11 70, then four zero key bytes.
boost::beast::error_code WsTestClient::send_frame_header(std::uint64_t declared_bytes, bool final,
                                                         bool continuation) {
  return send_raw(masked_frame_header(continuation ? kWsContinuation : kWsText, final,
                                      declared_bytes));
}

// Bypasses the WebSocket layer, which knows nothing of these bytes. A frame begun this way must be
// completed this way before send_text or send_binary is used, or their frames would be taken as
// its payload.
boost::beast::error_code WsTestClient::send_raw(const std::string& payload) {
  boost::beast::error_code ec;
  boost::asio::write(boost::beast::get_lowest_layer(connection_->ws), boost::asio::buffer(payload),
                     ec);
  return ec;
}

boost::beast::error_code WsTestClient::send_ping_frame() {
  return send_raw(masked_frame_header(kWsPing, true, 0));
}

WsMessage WsTestClient::read() {
  auto& ws = connection_->ws;
  WsMessage message;
  boost::beast::flat_buffer buffer;
  bool done = false;
  ws.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) {
    message.error = ec;
    done = true;
  });
  if (!run_read_until(done)) {
    // The cancelled read has already stored its own error here through the handler, so the timeout
    // is written over it.
    message.error = boost::asio::error::timed_out;
    return message;
  }
  finish_read(message, message.error, boost::beast::buffers_to_string(buffer.data()));
  return message;
}

WsMessage WsTestClient::read_slowly(std::size_t step, std::chrono::milliseconds pause) {
  auto& ws = connection_->ws;
  WsMessage message;
  boost::beast::flat_buffer buffer;
  // The timeout applies to each step, not to the whole message, so a long message may take many
  // times `timeout_`.
  do {
    bool done = false;
    ws.async_read_some(buffer, step, [&](boost::beast::error_code ec, std::size_t) {
      message.error = ec;
      done = true;
    });
    if (!run_read_until(done)) {
      message.error = boost::asio::error::timed_out;
      return message;
    }
    if (message.error) break;
    std::this_thread::sleep_for(pause);
  } while (!ws.is_message_done());
  finish_read(message, message.error, boost::beast::buffers_to_string(buffer.data()));
  return message;
}

void WsTestClient::finish_read(WsMessage& message, boost::beast::error_code error,
                               std::string data) {
  auto& ws = connection_->ws;
  message.error = error;
  message.ok = !error;
  message.binary = ws.got_binary();
  message.data = std::move(data);
  if (error == boost::beast::websocket::error::closed) {
    message.close_code = static_cast<std::uint16_t>(ws.reason().code);
    message.close_reason = std::string(ws.reason().reason.c_str());
  }
}

int WsTestClient::count_pings_for(std::chrono::milliseconds duration) {
  auto& ws = connection_->ws;
  int pings = 0;
  // Beast calls this only while a read is in progress, which is why a read is started below even
  // though its message is not used.
  ws.control_callback([&](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
    if (kind == boost::beast::websocket::frame_type::ping) ++pings;
  });
  boost::beast::flat_buffer buffer;
  ws.async_read(buffer, [](boost::beast::error_code, std::size_t) {});
  connection_->ioc.restart();
  connection_->ioc.run_for(duration);
  ws.control_callback();
  return pings;
}

void WsTestClient::close(std::uint16_t code) {
  boost::beast::error_code ec;
  bool done = false;
  connection_->ws.async_close(
      boost::beast::websocket::close_reason(static_cast<boost::beast::websocket::close_code>(code)),
      [&](boost::beast::error_code e) {
        ec = e;
        done = true;
      });
  run_until(done);
}

void WsTestClient::reset() {
  auto& socket = boost::beast::get_lowest_layer(connection_->ws);
  boost::beast::error_code ec;
  // Must precede the close, since it decides whether closing resets the connection or ends it in
  // the normal way.
  socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

WsMessage WsTestClient::read_or_reset(std::chrono::milliseconds quiet) {
  auto& socket = boost::beast::get_lowest_layer(connection_->ws);
  boost::beast::error_code ec;
  // Set ahead of the read because run_read_until closes the socket itself on a timeout, and that
  // close is what sends the reset. When a message does arrive the connection stays open with the
  // option still set.
  socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
  const auto timeout = timeout_;
  timeout_ = quiet;
  WsMessage message = read();
  timeout_ = timeout;
  return message;
}

bool WsTestClient::run_read_until(bool& done) {
  run_until(done);
  if (done) return true;
  // The read ends cancelled once the socket is gone.
  boost::beast::get_lowest_layer(connection_->ws).close();
  // The cancelled handler refers to locals of the calling read, so it has to run before this
  // returns. No deadline is needed: with the socket closed the read cannot wait any longer.
  connection_->ioc.restart();
  connection_->ioc.run();
  return false;
}

void WsTestClient::run_until(bool& done) {
  auto& ioc = connection_->ioc;
  // A context that has run out of work stays stopped, and later runs would return at once without
  // this.
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // One handler at a time, so that `done` is checked between the several steps an operation can
    // take.
    ioc.run_one_until(deadline);
  }
}

}  // namespace qel::test
