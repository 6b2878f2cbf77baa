#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/accept_loop.h"
#include "transport/connection_limiter.h"
#include "transport/ws_session.h"

namespace qel::transport {

struct WsListenerOptions {
  WsTimers session_timers{};
  // Time a new connection has to deliver its whole upgrade request.
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(15);
  std::chrono::steady_clock::duration accept_retry_delay = std::chrono::milliseconds(100);
  // Each session's bound on the bytes it holds for its client, and the hook
  // every session's account reports its changes to (see OutboundAccount).
  std::uint64_t write_queue_max_bytes = OutboundAccount::kUnbounded;
  OutboundAccount::Hook outbound_hook{};
  // When set, a connection holds a slot of this limiter's total from its
  // accept until its upgrade request is read (a key of its own, so no
  // per-address cap applies), and one over the total is closed at accept:
  // connections still in their handshake hold descriptors too. The slot is
  // given back before `admit` runs.
  std::shared_ptr<ConnectionLimiter> upgrade_slots{};
  // The context each accepted connection, handshake and session, lives on
  // (see AcceptLoop). Empty: the listener's.
  AcceptLoop::ContextPicker connection_context{};
};

// Owns the WebSocket port: accepts connections, reads each upgrade request,
// works out the client address (see client_address.h), asks `admit`, and turns
// every admitted connection into a WsSession handed to `on_session`.
//
// Threads: `admit` and `on_session` run on the new connection's strand (which
// becomes the session's strand); `on_session` runs after the session started
// its accept and before that accept can complete. Everything else may be
// called from any thread.
// Lifetime: create with std::make_shared; every session keeps the listener
// alive, so the counter it updates outlives it.
class WsListener : public std::enable_shared_from_this<WsListener> {
 public:
  using SessionCallback = std::function<void(const WsSession::Pointer&)>;
  using AdmitCallback = std::function<bool(const std::string& client_address)>;

  // Listens at once (nothing is accepted before run()). Throws
  // std::runtime_error "ws_listener: open: ...", "ws_listener: reuse_address:
  // ...", "ws_listener: bind <addr>:<port>: ..." or "ws_listener: listen: ...".
  // An empty `admit` admits everyone. A `write_queue_max` of 0 is raised to 1:
  // a session must be able to hold at least the message it is writing.
  WsListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
             SessionCallback on_session, AdmitCallback admit,
             std::uint32_t write_queue_max, WsListenerOptions options = {});

  // Starts accepting. Call once.
  void run();
  // Stops accepting new connections; open sessions are untouched. Any thread.
  void stop_accepting();

  // Live WsSession objects (from construction until their last holder goes).
  std::int32_t active_connections() const { return connection_count_.load(); }
  bool is_accepting() const { return accepting_.load(); }
  boost::asio::ip::tcp::endpoint local_endpoint() const {
    return accept_loop_->local_endpoint();
  }

 private:
  struct HandshakeState;

  void on_socket(AcceptLoop::Socket socket);
  void on_upgrade_read(const std::shared_ptr<HandshakeState>& state,
                       boost::system::error_code ec);
  void start_session(const std::shared_ptr<HandshakeState>& state,
                     const std::string& address);

  // Set at construction.
  std::shared_ptr<AcceptLoop> accept_loop_;
  SessionCallback on_session_;
  AdmitCallback admit_;
  const std::uint32_t write_queue_max_;
  const WsListenerOptions options_;

  std::atomic<std::int32_t> connection_count_{0};
  std::atomic<bool> accepting_{false};
};

}  // namespace qel::transport
