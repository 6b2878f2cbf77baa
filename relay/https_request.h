#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/https_response.h"
#include "relay/relay_http.h"

namespace qel::relay {

// Exactly one HTTP/1.1 exchange with the relay over a new TLS connection:
// resolve, connect, handshake, write, read one response, close.
//
// Always held by a shared pointer; each pending step holds the object, so
// the caller may drop its reference right after run(). All steps and the
// deadline run on one strand of the I/O context, which is what makes the
// callback fire exactly once when the deadline and a step finish together.
//
// The caller keeps the I/O context and the TLS context alive until the
// request is done (the relay client owns both for the life of the process).
class HttpsRequest : public std::enable_shared_from_this<HttpsRequest> {
 public:
  using Verb = boost::beast::http::verb;
  using Callback = std::function<void(HttpsResponse)>;
  using Closed = std::function<void()>;

  // Builds the request message (Host, User-Agent, Content-Type, Accept and,
  // for a body or a POST/PUT/OPTIONS, Content-Length), sets the deadline to
  // now + timeout_ms and the TLS server name to `host`. No I/O, no callback.
  // `closed` (may be empty) runs once the socket's descriptor is closed.
  HttpsRequest(boost::asio::io_context& io_context, boost::asio::ssl::context& ssl_context,
               std::string host, std::uint16_t port, std::string target, std::string body,
               std::uint32_t timeout_ms, Callback callback, Verb verb, Closed closed = {});

  HttpsRequest(const HttpsRequest&) = delete;
  HttpsRequest& operator=(const HttpsRequest&) = delete;

  // Starts the exchange; returns at once. The callback runs later on an I/O
  // thread, exactly once, with the response or the first failure:
  // "resolve: ", "connect: ", "TLS handshake: ", "write: ", "read: " plus the
  // library's message, or "timeout". It never runs inside run().
  //
  // After an answer the TLS close (close_notify both ways) runs on, bounded
  // by kTlsCloseBound, then the socket is closed; after a failure it is
  // closed at once. `closed` runs on an I/O thread after the callback, once
  // the socket is closed, so a caller counting open sockets counts this one
  // until then. Neither runs when the I/O context stops first.
  void run();

  // How long a TLS close may wait for the relay's close_notify before the
  // socket is closed without it.
  static constexpr std::chrono::milliseconds kTlsCloseBound{1000};

 private:
  using Stream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

  void on_resolve(boost::system::error_code ec,
                  boost::asio::ip::tcp::resolver::results_type results);
  void on_connect(boost::system::error_code ec);
  void on_handshake(boost::system::error_code ec);
  void on_write(boost::system::error_code ec, std::size_t bytes);
  void on_read(boost::system::error_code ec, std::size_t bytes);
  void on_timeout(boost::system::error_code ec);
  void do_close_tls();
  void close_socket();
  void finish(HttpsResponse result);
  void fail(const char* step, boost::system::error_code ec);

  // Set at construction.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::resolver resolver_;
  Stream stream_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer close_timer_;
  std::string host_;
  std::string port_text_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  Callback callback_;
  Closed closed_callback_;

  // Touched only on strand_.
  boost::beast::flat_buffer buffer_;
  std::optional<RelayHttpParser> parser_;
  bool finished_ = false;
  bool socket_closed_ = false;
};

}  // namespace qel::relay
