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
                           std::string admin_password)
    : accept_loop_(std::make_shared<AcceptLoop>(io, endpoint, "http_listener")),
      routes_(std::make_shared<const HealthRoutes>(HealthRoutes::Collaborators{
          std::move(ready_check), std::move(standby_ready_check), runtime_control,
          std::move(status_provider), std::move(admin_password)})) {}

void HttpListener::run() {
  accept_loop_->start([routes = routes_](AcceptLoop::Socket socket) {
    std::make_shared<HttpSession>(std::move(socket), routes)->run();
  });
}

void HttpListener::stop() { accept_loop_->stop(); }

}  // namespace qel::transport
