#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace qel::transport {

// A listening TCP socket and the loop that accepts from it, shared by the
// WebSocket and the HTTP listener. Each accepted socket gets a strand of its
// own, on the context `pick_context` names for it (the acceptor's when
// empty); the acceptor runs on its own strand, so stop() never races the loop.
//
// An accept error other than cancellation (EMFILE, ENFILE, ...) is logged as
// "<component>: accept: <message>" and the loop accepts again after
// `retry_delay`, so a burst of exhausted descriptors does not end service.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Runs on the acceptor's strand with a socket bound to its own new strand.
  using OnSocket = std::function<void(Socket)>;
  // The context the next accepted connection lives on; on the acceptor's strand.
  using ContextPicker = std::function<boost::asio::io_context&()>;

  // Opens, sets address reuse, binds and listens (backlog 4096). Throws
  // std::runtime_error "<component>: open: <msg>", "<component>: reuse_address:
  // <msg>", "<component>: bind <addr>:<port>: <msg>" or "<component>: listen:
  // <msg>" for the first step that fails.
  AcceptLoop(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
             std::string component,
             std::chrono::steady_clock::duration retry_delay = std::chrono::milliseconds(100),
             ContextPicker pick_context = {});

  // Starts accepting; every accepted socket goes to `on_socket`. Call once.
  void start(OnSocket on_socket);
  // Stops accepting and closes the listening socket (on the acceptor's
  // strand). The pending accept ends cancelled, silently. Any thread.
  void stop();
  bool is_running() const { return running_.load(); }
  // The bound endpoint (useful when binding port 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_endpoint_; }

 private:
  void do_accept();
  void on_accept(boost::system::error_code ec, Socket socket);
  void on_retry_timer(boost::system::error_code ec);

  // Set at construction.
  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  const std::string component_;
  const std::chrono::steady_clock::duration retry_delay_;
  boost::asio::ip::tcp::endpoint local_endpoint_;
  const ContextPicker pick_context_;
  // Set by start(), read on the strand.
  OnSocket on_socket_;
  std::atomic<bool> running_{false};
};

}  // namespace qel::transport
