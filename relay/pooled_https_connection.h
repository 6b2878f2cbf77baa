#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/https_response.h"
#include "relay/relay_http.h"

namespace qel::relay {

// One long-lived keep-alive TLS connection to the relay. Requests handed to
// it are sent one at a time, first in first out, each under its own
// deadline counted from its hand-over: the wait in the queue and the time on
// the wire together never pass its timeout_ms. A request whose deadline
// passes while it waits, or has passed when it is taken from the queue, is
// answered then, without being sent and without touching the connection, as
// one that timed out on the wire ("timeout", status 0) but marked
// expired_in_queue. Deadlines are read on the `now` clock given at
// construction. The connection holds one socket at most.
// The connection never retries: a request without an HTTP answer is reported
// with status 0.
//
// Held by a shared pointer (the relay client's pool holds one, every
// pending operation another). The hand-over, the queue and every completion
// run on the connection's own strand, so hand-overs from any thread are
// safe. The caller keeps the I/O context and TLS context alive.
class PooledHttpsConnection : public std::enable_shared_from_this<PooledHttpsConnection> {
 public:
  // How a request left the connection, beside its outcome.
  struct Delivery {
    bool reused = false;          // travelled on a connection kept from earlier
    bool new_connection = false;  // succeeded on a connection made for it
    // Its deadline passed while it waited in the queue: nothing of it went
    // out, not even a connection attempt.
    bool expired_in_queue = false;
  };

  // Called once per request on an I/O thread with the outcome.
  using Callback = std::function<void(HttpsResponse, Delivery)>;

  struct PendingRequest {
    boost::beast::http::verb verb = boost::beast::http::verb::get;
    std::string target;
    std::string body;
    std::uint32_t timeout_ms = 0;
    Callback callback;
    // Set by submit: its hand-over plus timeout_ms.
    std::chrono::steady_clock::time_point deadline{};
  };

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // No I/O until the first request. `port` is kept as decimal text. `now`
  // (any thread) is the clock deadlines are read on.
  PooledHttpsConnection(boost::asio::io_context& io_context,
                        boost::asio::ssl::context& ssl_context, std::string host,
                        std::uint16_t port, Clock now = std::chrono::steady_clock::now);

  PooledHttpsConnection(const PooledHttpsConnection&) = delete;
  PooledHttpsConnection& operator=(const PooledHttpsConnection&) = delete;

  // Queues the request, its deadline counting from now; safe from any
  // thread; returns at once. The callback never runs inside this call.
  // Requests still queued when the I/O context stops for good are dropped
  // without a callback.
  void submit(PendingRequest request);

 private:
  using Stream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

  // A queued request and the timer of its deadline. Taken (to be sent, or
  // answered at its deadline) exactly once; a taken one left in the queue is
  // skipped.
  struct Waiting {
    Waiting(PendingRequest pending, const boost::asio::any_io_executor& executor)
        : request(std::move(pending)), timer(executor) {}
    PendingRequest request;
    boost::asio::steady_timer timer;
    bool taken = false;
  };

  void start_next();
  void expire(const std::shared_ptr<Waiting>& waiting);
  void on_queue_deadline(const std::shared_ptr<Waiting>& waiting, boost::system::error_code ec);
  void make_stream();
  void close();
  void write_current(bool reused);
  void on_resolve(boost::system::error_code ec,
                  boost::asio::ip::tcp::resolver::results_type results);
  void on_connect(boost::system::error_code ec);
  void on_handshake(boost::system::error_code ec);
  void on_write(bool reused, boost::system::error_code ec, std::size_t bytes);
  void on_read(bool reused, boost::system::error_code ec, std::size_t bytes);
  void on_timeout(std::uint64_t sequence, boost::system::error_code ec);
  void fail_setup(const char* step, boost::system::error_code ec);
  void complete(HttpsResponse result, bool reused, bool new_connection);
  // Runs one request's callback; an exception it throws is logged.
  static void answer(Callback callback, HttpsResponse result, Delivery delivery);

  // Set at construction.
  boost::asio::io_context& io_context_;
  boost::asio::ssl::context& ssl_context_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  std::string host_;
  std::string port_text_;
  const Clock now_;

  // Touched only on strand_.
  std::unique_ptr<Stream> stream_;
  boost::beast::flat_buffer buffer_;
  RelayHttpRequest request_;
  std::optional<RelayHttpParser> parser_;
  std::deque<std::shared_ptr<Waiting>> queue_;
  std::optional<PendingRequest> current_;
  // Tells the deadline of the request in flight from a stale one whose
  // cancellation lost the race with its expiry.
  std::uint64_t sequence_ = 0;
  bool running_ = false;
  bool connected_ = false;
  bool timed_out_ = false;
};

}  // namespace qel::relay
