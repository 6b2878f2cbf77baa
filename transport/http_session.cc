/*
 * Serves one HTTP connection, one request at a time: do_read() parses a request, handle_request()
 * routes it, do_write() sends the answer, and on_write() either waits for the next request or
 * shuts down sending. Each pending operation holds a shared_ptr to the session, so a handler that
 * returns without starting another lets the session be destroyed. The destructor is thus the
 * single end of the connection, where the socket is closed and on_end_ runs.
 */
#include "transport/http_session.h"

#include <string>
#include <utility>

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpSession::HttpSession(asio::ip::tcp::socket socket,
                         std::shared_ptr<const HealthRoutes> routes, Timeouts timeouts,
                         OnEnd on_end)
    : stream_(std::move(socket)),
      routes_(std::move(routes)),
      timeouts_(timeouts),
      on_end_(std::move(on_end)) {}

HttpSession::~HttpSession() {
  // The descriptor goes before the slot does, so whoever counts the slots
  // counts descriptors.
  beast::error_code ignored;
  stream_.socket().close(ignored);
  if (on_end_) on_end_();
}

void HttpSession::run() {
  stream_.expires_after(timeouts_.request);
  do_read();
}

void HttpSession::do_wait_request() {
  // The request deadline starts with a request's first byte; until then a
  // kept connection only idles.
  if (buffer_.size() > 0) {
    // Bytes already buffered belong to a next request the client sent early, so waiting on the
    // socket for a first byte could stall although the request is here.
    stream_.expires_after(timeouts_.request);
    return do_read();
  }
  stream_.expires_after(timeouts_.idle);
  // A plain read rather than a parser read, so that the handler can swap the idle deadline for the
  // request deadline as soon as anything arrives. The bytes stay in buffer_ for the parser.
  stream_.async_read_some(buffer_.prepare(1024),
                          beast::bind_front_handler(&HttpSession::on_wait_request,
                                                    shared_from_this()));
}

void HttpSession::on_wait_request(beast::error_code ec, std::size_t bytes) {
  if (ec) {
    // A peer that closes or an idle deadline that passes is the ordinary end of a kept connection
    // and is not logged.
    if (ec != asio::error::eof && ec != beast::error::timeout &&
        ec != asio::error::operation_aborted) {
      telemetry::write_capped_stderr_line("http_session: read", "http_session: read: " + ec.message());
    }
    return;
  }
  buffer_.commit(bytes);
  stream_.expires_after(timeouts_.request);
  do_read();
}

void HttpSession::do_read() {
  // A parser takes a single message, so each request gets a new one. Bytes read past the message
  // stay in buffer_ for the next.
  parser_.emplace();
  // A header over 8 KiB or a body over 1 MiB fails the read, and on_read() then ends the session
  // without a response.
  parser_->header_limit(8192);
  parser_->body_limit(1048576);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
  if (ec) {
    // Here end_of_stream means the peer closed between requests. A timeout is logged, unlike in
    // on_wait_request().
    if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted) {
      telemetry::write_capped_stderr_line("http_session: read", "http_session: read: " + ec.message());
    }
    return;
  }
  request_ = parser_->release();
  handle_request();
}

void HttpSession::handle_request() {
  const auto authorization = request_.find(http::field::authorization);
  // A view into request_, which stays untouched until the next request is read.
  const std::string_view credentials =
      authorization == request_.end() ? std::string_view() : authorization->value();
  HealthRoutes::Response routed =
      routes_->route(request_.method_string(), request_.target(), credentials);
  do_write(make_response(routed.status, std::move(routed.body)));
}

HttpSession::Response HttpSession::make_response(unsigned status, std::string body) const {
  Response response{static_cast<http::status>(status), request_.version()};
  response.set(http::field::server, "QEL-Storage/0.1.0");
  response.set(http::field::content_type, "application/json");
  if (status == 401) response.set(http::field::www_authenticate, "Bearer");
  response.keep_alive(request_.keep_alive());
  response.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  response.prepare_payload();
  return response;
}

void HttpSession::do_write(Response response) {
  // async_write() only refers to the message, so the member keeps it alive until on_write() drops
  // it.
  response_ = std::make_shared<Response>(std::move(response));
  stream_.expires_after(timeouts_.request);
  const bool keep_alive = response_->keep_alive();
  http::async_write(stream_, *response_,
                    beast::bind_front_handler(&HttpSession::on_write, shared_from_this(),
                                              keep_alive));
}

void HttpSession::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
  response_.reset();
  if (ec) {
    if (ec != asio::error::operation_aborted) {
      telemetry::write_capped_stderr_line("http_session: write", "http_session: write: " + ec.message());
    }
    return;
  }
  if (keep_alive) return do_wait_request();
  beast::error_code ignored;
  // Ends the sending side after the last response; with no operation started after this, the
  // session goes away and the socket closes.
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace qel::transport
