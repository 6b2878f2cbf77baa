#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "transport/accept_loop.h"
#include "transport/health_routes.h"
#include "transport/http_session.h"

namespace qel::system {
class RuntimeControl;
}

namespace qel::transport {

struct HttpListenerOptions {
  // Asked once per accepted connection with the peer's IP address (no
  // port); false closes the connection at once, before anything is read.
  // Empty admits everyone.
  std::function<bool(const std::string& address)> admit{};
  // Called once with the same address when an admitted connection ends.
  std::function<void(const std::string& address)> release{};
  HttpSessionTimeouts timeouts{};
  // Why the node is not ready, for "/readyz" (HealthRoutes). Empty: none.
  std::function<std::string()> not_ready_reason{};
  std::chrono::steady_clock::duration accept_retry_delay = std::chrono::milliseconds(100);
  // The context each accepted connection lives on (see AcceptLoop). Empty:
  // the listener's.
  AcceptLoop::ContextPicker connection_context{};
  // What "/version" reports (HealthRoutes).
  protocol::BuildStamp build{};
};

// The health and admin port: accepts plain HTTP/1.1 connections, asks
// `admit` for each, and serves every admitted one with an HttpSession over
// the routes of HealthRoutes.
//
// Threads: `admit` runs on the acceptor's strand; the collaborators and
// `release` run on session strands, several at once.
// Lifetime: create with std::make_shared; `runtime_control` (may be null)
// must outlive the listener and every session. Sessions are not tracked:
// stop() leaves them running until they end (their timeouts end idle ones)
// or the I/O context stops.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
 public:
  // Listens at once. Throws std::runtime_error "http_listener: open: ...",
  // "http_listener: reuse_address: ...", "http_listener: bind <addr>:<port>:
  // ..." or "http_listener: listen: ...". `admin_password` is the bearer
  // token the POST commands require (empty: they always answer 401).
  HttpListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
               std::function<bool()> ready_check, std::function<bool()> standby_ready_check,
               system::RuntimeControl* runtime_control,
               std::function<nlohmann::json()> status_provider, std::string admin_password,
               HttpListenerOptions options = {});

  // Starts accepting. Call once.
  void run();
  // Stops accepting and closes the listening socket. Any thread.
  void stop();

  boost::asio::ip::tcp::endpoint local_endpoint() const {
    return accept_loop_->local_endpoint();
  }

 private:
  void on_socket(AcceptLoop::Socket socket);

  // Set at construction.
  std::shared_ptr<AcceptLoop> accept_loop_;
  std::shared_ptr<const HealthRoutes> routes_;
  const HttpListenerOptions options_;
};

}  // namespace qel::transport
