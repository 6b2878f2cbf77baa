/*
 * Turns raw accepted sockets into WebSocket sessions. A socket from the accept loop goes through
 * on_socket, which may take an upgrade slot and starts a timed read of the HTTP request;
 * on_upgrade_read then gives the slot back and asks for admission, and start_session moves the
 * socket and the request into a WsSession. A HandshakeState shared with the pending read carries
 * the connection through these steps. Failure or refusal at a step before the session drops the
 * connection without an HTTP answer.
 */
#include "transport/ws_listener.h"

#include <algorithm>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>

#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"
#include "transport/client_address.h"

namespace qel::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct WsListener::HandshakeState {
  explicit HandshakeState(AcceptLoop::Socket socket) : stream(std::move(socket)) {
    // A longer header fails the read, and on_upgrade_read then logs it and drops the connection.
    parser.header_limit(8192);
    parser.body_limit(0);  // an upgrade request carries no body
  }
  // Covers the paths that never reach on_upgrade_read, such as a read handler destroyed without
  // being run.
  ~HandshakeState() { give_back_slot(); }

  void give_back_slot() {
    if (slots) slots->release(slot_key);
    // Makes a second call do nothing: on_upgrade_read gives the slot back, then the destructor
    // calls this again.
    slots.reset();
  }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // The upgrade slot while held.
  std::shared_ptr<ConnectionLimiter> slots;
  std::string slot_key;
};

namespace {

// Errors are ignored because the peer may already be gone.
void drop_connection(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

WsListener::WsListener(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                       SessionCallback on_session, AdmitCallback admit,
                       std::uint32_t write_queue_max, WsListenerOptions options)
    : accept_loop_(std::make_shared<AcceptLoop>(io, endpoint, "ws_listener",
                                                options.accept_retry_delay,
                                                options.connection_context)),
      on_session_(std::move(on_session)),
      admit_(std::move(admit)),
      write_queue_max_(std::max<std::uint32_t>(write_queue_max, 1)),
      options_(options) {}

void WsListener::run() {
  accepting_.store(true);
  // Weak because the listener owns the loop: a strong pointer in the loop's callback would form a
  // cycle. Needs a shared owner, so run() can't be called from the constructor.
  std::weak_ptr<WsListener> weak = weak_from_this();
  accept_loop_->start([weak](AcceptLoop::Socket socket) {
    if (auto self = weak.lock()) self->on_socket(std::move(socket));
  });
}

// Handshakes already being read go on, and may still become sessions after this returns.
void WsListener::stop_accepting() {
  accepting_.store(false);
  accept_loop_->stop();
}

void WsListener::on_socket(AcceptLoop::Socket socket) {
  auto state = std::make_shared<HandshakeState>(std::move(socket));
  if (options_.upgrade_slots) {
    boost::system::error_code ec;
    const auto peer = state->stream.socket().remote_endpoint(ec);
    if (ec) return drop_connection(state->stream);
    // Brackets keep the key apart from every address key.
    std::string key = "[upgrade] " + peer.address().to_string() + " " +
                      std::to_string(peer.port());
    if (!options_.upgrade_slots->try_acquire(key)) return drop_connection(state->stream);
    // Recorded only once acquired, so a refused connection's destructor releases nothing.
    state->slots = options_.upgrade_slots;
    state->slot_key = std::move(key);
  }
  // Without a limit a client that never finishes its request would hold a
  // descriptor for ever without being counted anywhere.
  state->stream.expires_after(options_.upgrade_timeout);
  // The handler holds `state` because the stream, buffer and parser must outlive the read.
  http::async_read(state->stream, state->buffer, state->parser,
                   [self = shared_from_this(), state](boost::system::error_code ec,
                                                      std::size_t) {
                     self->on_upgrade_read(state, ec);
                   });
}

void WsListener::on_upgrade_read(const std::shared_ptr<HandshakeState>& state,
                                 boost::system::error_code ec) {
  state->stream.expires_never();
  // Comes before the error check, so failed and timed-out handshakes free their slot here too.
  state->give_back_slot();
  if (ec) {
    // A passed deadline arrives as Beast's own timeout error, not as operation_aborted, so it is
    // logged.
    if (ec != asio::error::operation_aborted) {
      telemetry::write_capped_stderr_line("ws_listener: read handshake",
                                          "ws_listener: read handshake: " + ec.message());
    }
    return drop_connection(state->stream);
  }
  // A peer that reset in the meantime has no address; it was never admitted,
  // so dropping it here needs no release.
  const auto peer = state->stream.socket().remote_endpoint(ec);
  if (ec) return drop_connection(state->stream);
  const std::string address = client_address(state->parser.get(), peer);
  if (admit_ && !admit_(address)) return drop_connection(state->stream);
  start_session(state, address);
}

void WsListener::start_session(const std::shared_ptr<HandshakeState>& state,
                               const std::string& address) {
  // The empty callback matters for its capture: the session decrements connection_count_ through a
  // raw pointer, so it must keep the listener alive.
  auto session = std::make_shared<WsSession>(
      state->stream.release_socket(), &connection_count_, write_queue_max_,
      [keep = shared_from_this()] {}, options_.session_timers,
      std::make_shared<OutboundAccount>(options_.write_queue_max_bytes, options_.outbound_hook));
  session->run_with_request(state->parser.release(), address);
  if (on_session_) on_session_(session);
}

}  // namespace qel::transport
