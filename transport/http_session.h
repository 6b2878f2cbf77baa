#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "transport/health_routes.h"

namespace qel::transport {

struct HttpSessionTimeouts {
  std::chrono::steady_clock::duration request = std::chrono::seconds(5);
  std::chrono::steady_clock::duration idle = std::chrono::seconds(15);
};

// One keep-alive connection of the health and admin port: reads a request
// (header up to 8192 bytes, body up to 1 MiB), answers it through the shared
// routes, and reads the next one while the client keeps the connection.
// Pipelined requests are answered in order.
//
// Every wait is bounded: the first request must arrive whole within
// `request` of the start, a later one within `request` of its first byte
// (bytes already buffered count as that byte), and a kept connection waits
// at most `idle` for that first byte; writing an answer has `request` too.
// A request deadline that passes is logged like any read error; an idle
// connection that times out ends silently, as one the client closed.
//
// Threads: runs on the strand its socket was accepted onto.
// Lifetime: kept alive by its own pending read or write; ends (and closes
// its socket) when the client closes, on an error or a timeout, or after an
// answer that does not keep the connection. `on_end` runs once, on
// destruction, after the socket has closed.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  using Timeouts = HttpSessionTimeouts;
  using OnEnd = std::function<void()>;

  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<const HealthRoutes> routes,
              Timeouts timeouts = {}, OnEnd on_end = nullptr);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void run();

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  void do_wait_request();
  void on_wait_request(boost::beast::error_code ec, std::size_t bytes);
  void do_read();
  void on_read(boost::beast::error_code ec, std::size_t bytes);
  void handle_request();
  Response make_response(unsigned status, std::string body) const;
  void do_write(Response response);
  void on_write(bool keep_alive, boost::beast::error_code ec, std::size_t bytes);

  // Set at construction.
  boost::beast::tcp_stream stream_;
  const std::shared_ptr<const HealthRoutes> routes_;
  const Timeouts timeouts_;
  const OnEnd on_end_;
  // Touched only on the strand.
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Request request_;
  std::shared_ptr<Response> response_;
};

}  // namespace qel::transport
