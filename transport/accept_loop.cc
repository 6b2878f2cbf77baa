/*
 * Binds and listens in the constructor, then runs an accept cycle on one strand: do_accept() leads
 * to on_accept(), which either starts the next accept and hands over the socket, or arms a timer
 * that leads back to do_accept(). Each pending handler holds a shared pointer to the loop, so the
 * object must already be owned by a shared_ptr when start() or stop() is called.
 */
#include "transport/accept_loop.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::transport {

namespace asio = boost::asio;

namespace {

void throw_step(const std::string& prefix, const boost::system::error_code& ec) {
  throw std::runtime_error(prefix + ec.message());
}

}  // namespace

AcceptLoop::AcceptLoop(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                       std::string component,
                       std::chrono::steady_clock::duration retry_delay,
                       ContextPicker pick_context)
    : io_(io),
      strand_(asio::make_strand(io)),
      acceptor_(strand_),
      retry_timer_(strand_),
      component_(std::move(component)),
      retry_delay_(retry_delay),
      pick_context_(std::move(pick_context)) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) throw_step(component_ + ": open: ", ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) throw_step(component_ + ": reuse_address: ", ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    throw_step(component_ + ": bind " + endpoint.address().to_string() + ":" +
                   std::to_string(endpoint.port()) + ": ",
               ec);
  }
  acceptor_.listen(4096, ec);
  if (ec) throw_step(component_ + ": listen: ", ec);
  local_endpoint_ = acceptor_.local_endpoint(ec);
}

void AcceptLoop::start(OnSocket on_socket) {
  // Stored before the post, so the callback is in place when the first accept runs on the strand.
  on_socket_ = std::move(on_socket);
  running_.store(true);
  asio::post(strand_, [self = shared_from_this()] { self->do_accept(); });
}

void AcceptLoop::stop() {
  // Cleared right away, so a handler queued ahead of the close below finds it false in do_accept()
  // and starts no new accept.
  running_.store(false);
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->retry_timer_.cancel();
    self->acceptor_.close(ignored);
  });
}

void AcceptLoop::do_accept() {
  if (!running_.load()) return;
  asio::io_context& context = pick_context_ ? pick_context_() : io_;
  // This strand becomes the new socket's executor; the completion handler still runs on the
  // acceptor's own strand.
  acceptor_.async_accept(asio::make_strand(context),
                         boost::beast::bind_front_handler(&AcceptLoop::on_accept,
                                                          shared_from_this()));
}

void AcceptLoop::on_accept(boost::system::error_code ec, Socket socket) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !running_.load()) return;
    telemetry::write_capped_stderr_line(component_ + ": accept", component_ + ": accept: " + ec.message());
    // With descriptors exhausted, an immediate retry would fail again at once and spin.
    retry_timer_.expires_after(retry_delay_);
    retry_timer_.async_wait(boost::beast::bind_front_handler(&AcceptLoop::on_retry_timer,
                                                             shared_from_this()));
    return;
  }
  // The next accept starts before this connection is looked at, so a client
  // that never finishes its request holds nobody back.
  do_accept();
  if (on_socket_) on_socket_(std::move(socket));
}

void AcceptLoop::on_retry_timer(boost::system::error_code ec) {
  // An error here means stop() cancelled the wait; a wait that had already expired is caught by
  // the check in do_accept().
  if (ec) return;
  do_accept();
}

}  // namespace qel::transport
