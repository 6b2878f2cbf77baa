#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "transport/accept_loop.h"
#include "transport/health_routes.h"

namespace qel::system {
class RuntimeControl;
}

namespace qel::transport {

// The health and admin port: accepts plain HTTP/1.1 connections and serves
// each with an HttpSession over the routes of HealthRoutes.
//
// Threads: the collaborators run on session strands, several at once.
// Lifetime: create with std::make_shared; `runtime_control` (may be null)
// must outlive the listener and every session. Sessions are not tracked:
// stop() leaves them running until their clients go or the I/O context stops.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
 public:
  // Listens at once. Throws std::runtime_error "http_listener: open: ...",
  // "http_listener: reuse_address: ...", "http_listener: bind <addr>:<port>:
  // ..." or "http_listener: listen: ...". `admin_password` is the bearer
  // token the POST commands require (empty: they always answer 401).
  HttpListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
               std::function<bool()> ready_check, std::function<bool()> standby_ready_check,
               system::RuntimeControl* runtime_control,
               std::function<nlohmann::json()> status_provider, std::string admin_password);

  // Starts accepting. Call once.
  void run();
  // Stops accepting and closes the listening socket. Any thread.
  void stop();

  boost::asio::ip::tcp::endpoint local_endpoint() const {
    return accept_loop_->local_endpoint();
  }

 private:
  // Set at construction.
  std::shared_ptr<AcceptLoop> accept_loop_;
  std::shared_ptr<const HealthRoutes> routes_;
};

}  // namespace qel::transport
