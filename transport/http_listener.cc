/*
 * Accepts connections for the health and admin port and hands each admitted one to a session of
 * its own. The accept loop calls on_socket(), which asks `admit`, ties `release` to the session's
 * end and starts the session; the listener keeps no reference to it. Sessions share one immutable
 * HealthRoutes object.
 */
#include "transport/http_listener.h"

#include <utility>

#include "transport/http_session.h"

namespace qel::transport {

HttpListener::HttpListener(boost::asio::io_context& io,
                           const boost::asio::ip::tcp::endpoint& endpoint,
                           std::function<bool()> ready_check,
                           std::function<bool()> standby_ready_check,
                           system::RuntimeControl* runtime_control,
                           std::function<nlohmann::json()> status_provider,
                           std::string admin_password, HttpListenerOptions options)
    : accept_loop_(std::make_shared<AcceptLoop>(io, endpoint, "http_listener",
                                                options.accept_retry_delay,
                                                options.connection_context)),
      routes_(std::make_shared<const HealthRoutes>(HealthRoutes::Collaborators{
          std::move(ready_check), std::move(standby_ready_check), runtime_control,
          std::move(status_provider), std::move(admin_password), options.not_ready_reason,
          options.build})),
      options_(std::move(options)) {}

void HttpListener::run() {
  // The loop belongs to this listener, so a strong reference in its callback would be a cycle.
  // Once the listener is gone, a late socket is closed by its destructor.
  std::weak_ptr<HttpListener> weak = weak_from_this();
  accept_loop_->start([weak](AcceptLoop::Socket socket) {
    if (auto self = weak.lock()) self->on_socket(std::move(socket));
  });
}

void HttpListener::stop() { accept_loop_->stop(); }

void HttpListener::on_socket(AcceptLoop::Socket socket) {
  // Closing the socket here, before a session exists, is what keeps a
  // refused connection from holding a descriptor.
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = peer.address().to_string();
  if (options_.admit && !options_.admit(address)) return;
  HttpSession::OnEnd on_end;
  if (options_.release) {
    // Holds copies, not `this`, because the session may outlive the listener.
    on_end = [release = options_.release, address = std::move(address)] { release(address); };
  }
  std::make_shared<HttpSession>(std::move(socket), routes_, options_.timeouts, std::move(on_end))
      ->run();
}

}  // namespace qel::transport
