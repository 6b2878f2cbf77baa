/*
 * Runs one HTTPS exchange as a chain of asynchronous steps, each handler starting the next one on
 * the shared strand. Two flags steer the endings: one marks that the outcome was delivered, the
 * other that the socket was closed. Success delivers the answer while the TLS close still runs,
 * whereas a failure or the deadline delivers first and closes at once. Handlers that complete
 * after the outcome was delivered see the first flag and stop.
 */
#include "relay/https_request.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "relay/relay_http.h"
#include "relay/tls_client_setup.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::relay {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// The resolver, socket and timers are built from the strand, so it must stay declared before them.
// Their handlers then run on it without being bound to it one by one.
HttpsRequest::HttpsRequest(net::io_context& io_context, net::ssl::context& ssl_context,
                           std::string host, std::uint16_t port, std::string target,
                           std::string body, std::uint32_t timeout_ms, Callback callback,
                           Verb verb, Closed closed)
    : strand_(net::make_strand(io_context)),
      resolver_(strand_),
      stream_(net::ip::tcp::socket(strand_), ssl_context),
      deadline_(strand_),
      close_timer_(strand_),
      host_(std::move(host)),
      port_text_(std::to_string(port)),
      request_(make_relay_request(verb, host_, target, std::move(body), false)),
      callback_(std::move(callback)),
      closed_callback_(std::move(closed)) {
  // The time counts from construction, not from run(): with timeout_ms 5000 and run() called 200
  // ms later, 4800 ms remain for the exchange.
  deadline_.expires_at(deadline_after(timeout_ms));
  const std::string sni_error = prepare_tls_client_session(stream_.native_handle(), host_);
  // A failure here is only logged. The constructor goes on and the request can still be run.
  if (!sni_error.empty()) {
    telemetry::write_capped_stderr_line("https_client: SNI set failed",
                                        "https_client: SNI set failed: " + sni_error);
  }
}

void HttpsRequest::run() {
  // Everything starts on the strand so no step can overlap the deadline.
  net::post(strand_, [self = shared_from_this()] {
    // Armed before the first step, so name resolution is under the deadline too. The handlers hold
    // `self`, which keeps the object alive until they have run.
    self->deadline_.async_wait(beast::bind_front_handler(&HttpsRequest::on_timeout, self));
    self->resolver_.async_resolve(
        self->host_, self->port_text_,
        beast::bind_front_handler(&HttpsRequest::on_resolve, self));
  });
}

void HttpsRequest::on_resolve(error_code ec, net::ip::tcp::resolver::results_type results) {
  // The deadline may have answered while this step was pending. Going on would start work on a
  // closed socket, and so each step makes this test before it looks at ec.
  if (finished_) return;
  if (ec) return fail("resolve", ec);
  net::async_connect(stream_.next_layer(), results,
                     [self = shared_from_this()](error_code ec, const net::ip::tcp::endpoint&) {
                       self->on_connect(ec);
                     });
}

void HttpsRequest::on_connect(error_code ec) {
  if (finished_) return;
  if (ec) return fail("connect", ec);
  // A request that leaves in two segments must not wait for the relay's
  // delayed acknowledgement of the first.
  error_code ignored;
  stream_.next_layer().set_option(net::ip::tcp::no_delay(true), ignored);
  stream_.async_handshake(net::ssl::stream_base::client,
                          beast::bind_front_handler(&HttpsRequest::on_handshake,
                                                    shared_from_this()));
}

void HttpsRequest::on_handshake(error_code ec) {
  if (finished_) return;
  if (ec) return fail("TLS handshake", ec);
  http::async_write(stream_, request_,
                    beast::bind_front_handler(&HttpsRequest::on_write, shared_from_this()));
}

void HttpsRequest::on_write(error_code ec, std::size_t) {
  if (finished_) return;
  if (ec) return fail("write", ec);
  // The parser is a member because the read needs it until on_read. The limits have to be set
  // before the read starts in order to apply to it.
  parser_.emplace();
  apply_response_limits(*parser_);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpsRequest::on_read, shared_from_this()));
}

void HttpsRequest::on_read(error_code ec, std::size_t) {
  if (finished_) return;
  if (ec) return fail("read", ec);
  auto response = parser_->release();
  HttpsResponse result;
  result.status = static_cast<int>(response.result_int());
  result.body = std::move(response.body());
  // The answer is delivered without waiting for the peer's close_notify.
  do_close_tls();
  finish(std::move(result));
}

// Two handlers race to close the socket, the timer and the shutdown. Whichever comes second finds
// socket_closed_ set and does nothing. Neither can run inside this call, so the callback that
// on_read delivers next still comes before `closed`.
void HttpsRequest::do_close_tls() {
  // A relay that never sends its close_notify (or never closes) must not
  // keep the socket open: past the bound it is closed without it.
  close_timer_.expires_after(kTlsCloseBound);
  close_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec == net::error::operation_aborted) return;
    self->close_socket();
  });
  stream_.async_shutdown([self = shared_from_this()](error_code) {
    // Stops the wait early, so the timer does not hold the object for the rest of the bound.
    self->close_timer_.cancel();
    self->close_socket();
  });
}

void HttpsRequest::close_socket() {
  if (socket_closed_) return;
  socket_closed_ = true;
  // Matters when the deadline passes during name resolution: no connection is open yet, and the
  // lookup is what is still pending.
  resolver_.cancel();
  error_code ignored;
  stream_.next_layer().close(ignored);
  if (!closed_callback_) return;
  // Moved out first, so whatever the function holds is released when this call returns, even if a
  // pending handler keeps the object longer.
  auto closed = std::move(closed_callback_);
  closed();
}

void HttpsRequest::on_timeout(error_code ec) {
  // Cancelling cannot recall a handler that is already queued with success. The finished_ test
  // catches that case, so an answered request is not cut off during its TLS close.
  if (ec == net::error::operation_aborted || finished_) return;
  finish(HttpsResponse{0, {}, "timeout"});
  close_socket();
}

void HttpsRequest::fail(const char* step, error_code ec) {
  finish(HttpsResponse{0, {}, std::string(step) + ": " + ec.message()});
  close_socket();
}

void HttpsRequest::finish(HttpsResponse result) {
  if (finished_) return;
  // Set before the callback runs, so a later step or deadline handler cannot deliver a second
  // outcome.
  finished_ = true;
  deadline_.cancel();
  if (!callback_) return;
  auto callback = std::move(callback_);
  // An exception from the callback stops here. Otherwise it would leave through the I/O thread's
  // handler and skip the socket close that follows in fail() and on_timeout().
  try {
    callback(std::move(result));
  } catch (const std::exception& e) {
    telemetry::write_capped_stderr_line("https_client: callback exception",
                                        std::string("https_client: callback exception: ") + e.what());
  } catch (...) {
    telemetry::write_capped_stderr_line("https_client: callback exception",
                                        "https_client: unknown callback exception");
  }
}

}  // namespace qel::relay
