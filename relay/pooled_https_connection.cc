/*
 * Feeds queued requests one by one through a single TLS connection that is kept between them where
 * the response allows it. Submitting posts to the strand. There the next live request is taken,
 * the connection is set up if none is kept, and the request is written and its response read. Each
 * outcome passes through one completion step, which runs the callback and then takes the next
 * request, so the queue drains itself. The deadline only flags and cuts the socket, and the step
 * that was pending reports the timeout.
 */
#include "relay/pooled_https_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "relay/tls_client_setup.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::relay {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

PooledHttpsConnection::PooledHttpsConnection(net::io_context& io_context,
                                             net::ssl::context& ssl_context, std::string host,
                                             std::uint16_t port, Clock now)
    : io_context_(io_context),
      ssl_context_(ssl_context),
      strand_(net::make_strand(io_context)),
      resolver_(strand_),
      deadline_(strand_),
      host_(std::move(host)),
      port_text_(std::to_string(port)),
      now_(std::move(now)) {}

void PooledHttpsConnection::submit(PendingRequest request) {
  // Read on the caller's thread before the post, so time spent waiting for the strand counts
  // against the request as well.
  request.deadline = deadline_after(now_(), request.timeout_ms);
  net::post(strand_, [self = shared_from_this(), request = std::move(request)]() mutable {
    auto waiting = std::make_shared<Waiting>(std::move(request), self->strand_);
    // Starts when the strand gets here, so it can fire after the deadline: with 1000 ms and a post
    // that waited 30 ms, it fires about 1030 ms after the hand-over. start_next() therefore
    // compares the deadline itself as well.
    waiting->timer.expires_after(std::chrono::milliseconds(waiting->request.timeout_ms));
    waiting->timer.async_wait([self, waiting](error_code ec) {
      self->on_queue_deadline(waiting, ec);
    });
    self->queue_.push_back(std::move(waiting));
    // While a request is in flight, complete() picks up the queue. Starting here as well would put
    // two requests on one stream.
    if (!self->running_) self->start_next();
  });
}

void PooledHttpsConnection::on_queue_deadline(const std::shared_ptr<Waiting>& waiting,
                                              error_code ec) {
  // An entry can be taken after its timer expired but before this handler ran. The handler then
  // gets no abort error, and only `taken` prevents a second answer.
  if (ec == net::error::operation_aborted || waiting->taken) return;
  expire(waiting);
}

void PooledHttpsConnection::expire(const std::shared_ptr<Waiting>& waiting) {
  waiting->taken = true;
  // Moved out whole: the entry left in the queue keeps nothing.
  PendingRequest expired = std::move(waiting->request);
  answer(std::move(expired.callback), HttpsResponse{0, {}, "timeout"},
         Delivery{.expired_in_queue = true});
}

// Called when idle by submit() and after each request by complete(). Entries already answered at
// their deadline are dropped here, which is why expire() need not search the queue.
void PooledHttpsConnection::start_next() {
  std::shared_ptr<Waiting> next;
  while (!next && !queue_.empty()) {
    std::shared_ptr<Waiting> front = std::move(queue_.front());
    queue_.pop_front();
    if (front->taken) continue;
    front->timer.cancel();
    // Past its deadline before its timer's handler ran: sending it would
    // only time out at once and cost the kept connection.
    if (front->request.deadline <= now_()) {
      // The callback runs inside this loop. If it submits again, that call only posts to the
      // strand, so the queue does not change here.
      expire(front);
    } else {
      next = std::move(front);
    }
  }
  if (!next) {
    running_ = false;
    return;
  }
  running_ = true;
  next->taken = true;
  current_ = std::move(next->request);
  timed_out_ = false;
  // Clears bytes and parser state left by the previous exchange, so they cannot be read as part of
  // this response.
  buffer_.clear();
  parser_.reset();

  // If the timer of request 7 has expired but its handler runs only after request 8 began, it
  // compares 7 with 8 and leaves request 8 alone.
  const std::uint64_t sequence = ++sequence_;
  // The clock is read again after the check above and may have passed the deadline by now. The
  // lower bound of zero makes the timer fire at once instead of getting a negative wait.
  deadline_.expires_after(std::max(current_->deadline - now_(),
                                   std::chrono::steady_clock::duration::zero()));
  deadline_.async_wait([self = shared_from_this(), sequence](error_code ec) {
    self->on_timeout(sequence, ec);
  });

  if (!stream_) make_stream();
  // A kept connection skips resolve, connect and handshake. The flag passed along only travels to
  // the Delivery.
  if (connected_) return write_current(true);
  resolver_.async_resolve(host_, port_text_,
                          beast::bind_front_handler(&PooledHttpsConnection::on_resolve,
                                                    shared_from_this()));
}

void PooledHttpsConnection::make_stream() {
  stream_ = std::make_unique<Stream>(net::ip::tcp::socket(strand_), ssl_context_);
  const std::string sni_error = prepare_tls_client_session(stream_->native_handle(), host_);
  if (!sni_error.empty()) {
    telemetry::write_capped_stderr_line("relay_pool: SNI set failed",
                                        "relay_pool: SNI set failed: " + sni_error);
  }
  connected_ = false;
}

// Drops the socket without a TLS shutdown. Destroying the stream makes the next request build a
// new one with a fresh TLS session. Does nothing more when no stream exists.
void PooledHttpsConnection::close() {
  connected_ = false;
  if (!stream_) return;
  error_code ignored;
  stream_->next_layer().close(ignored);
  stream_.reset();
}

void PooledHttpsConnection::on_resolve(error_code ec,
                                       net::ip::tcp::resolver::results_type results) {
  // The flag is tested beside ec because a step may have succeeded just before the deadline cut
  // the socket. Its ec is then empty, yet the connection is gone.
  if (timed_out_ || ec) return fail_setup("resolve", ec);
  if (!stream_) make_stream();
  net::async_connect(stream_->next_layer(), results,
                     [self = shared_from_this()](error_code ec, const net::ip::tcp::endpoint&) {
                       self->on_connect(ec);
                     });
}

void PooledHttpsConnection::on_connect(error_code ec) {
  if (timed_out_ || ec) return fail_setup("connect", ec);
  // Header and body may leave in two segments: no Nagle wait between them.
  error_code ignored;
  stream_->next_layer().set_option(net::ip::tcp::no_delay(true), ignored);
  stream_->async_handshake(net::ssl::stream_base::client,
                           beast::bind_front_handler(&PooledHttpsConnection::on_handshake,
                                                     shared_from_this()));
}

void PooledHttpsConnection::on_handshake(error_code ec) {
  if (timed_out_ || ec) return fail_setup("TLS handshake", ec);
  // Set only after the handshake, so a half-built connection is not taken for a kept one.
  connected_ = true;
  write_current(false);
}

void PooledHttpsConnection::fail_setup(const char* step, error_code ec) {
  // A TLS session that failed (or was cut off) mid set-up is not reused:
  // the next request starts from a fresh stream.
  close();
  if (timed_out_) return complete(HttpsResponse{0, {}, "timeout"}, false, false);
  complete(HttpsResponse{0, {}, std::string(step) + ": " + ec.message()}, false, false);
}

void PooledHttpsConnection::write_current(bool reused) {
  if (!current_) return complete(HttpsResponse{0, {}, "missing request"}, reused, false);
  // Stored in a member because the asynchronous write refers to the message until on_write runs.
  request_ = make_relay_request(current_->verb, host_, current_->target, current_->body, true);
  http::async_write(*stream_, request_,
                    beast::bind_front_handler(&PooledHttpsConnection::on_write,
                                              shared_from_this(), reused));
}

void PooledHttpsConnection::on_write(bool reused, error_code ec, std::size_t) {
  if (timed_out_ || ec) {
    close();
    const std::string error = timed_out_ ? "timeout" : "write: " + ec.message();
    return complete(HttpsResponse{0, {}, error}, reused, false);
  }
  parser_.emplace();
  apply_response_limits(*parser_);
  http::async_read(*stream_, buffer_, *parser_,
                   beast::bind_front_handler(&PooledHttpsConnection::on_read,
                                             shared_from_this(), reused));
}

void PooledHttpsConnection::on_read(bool reused, error_code ec, std::size_t) {
  if (timed_out_ || ec) {
    close();
    const std::string error = timed_out_ ? "timeout" : "read: " + ec.message();
    return complete(HttpsResponse{0, {}, error}, reused, false);
  }
  // Has to be asked before release(), which moves the message out of the parser.
  const bool keep = response_allows_reuse(*parser_);
  auto response = parser_->release();
  parser_.reset();
  // The response has been read in full and is still delivered. Only the next request pays, with a
  // new resolve, connect and handshake.
  if (!keep) close();
  HttpsResponse result;
  result.status = static_cast<int>(response.result_int());
  result.body = std::move(response.body());
  // A first exchange on a fresh connection reports new_connection, a later one reports reused.
  // Failed exchanges pass false for new_connection.
  complete(std::move(result), reused, !reused);
}

void PooledHttpsConnection::on_timeout(std::uint64_t sequence, error_code ec) {
  if (ec == net::error::operation_aborted || !current_ || sequence != sequence_) return;
  // Only flag and cut: the pending step completes with an error, sees
  // timed_out_ and reports "timeout" itself, so each request completes once.
  connected_ = false;
  timed_out_ = true;
  resolver_.cancel();
  // The stream is closed but not destroyed, because a pending operation still refers to it. The
  // handler of that operation destroys it through close().
  if (stream_) {
    error_code ignored;
    stream_->next_layer().cancel(ignored);
    stream_->next_layer().close(ignored);
  }
}

// Ends the request in flight and moves on. current_ is emptied before the callback runs, so a late
// deadline handler finds no request. running_ stays true until start_next() finds the queue empty.
void PooledHttpsConnection::complete(HttpsResponse result, bool reused, bool new_connection) {
  deadline_.cancel();
  if (current_) {
    auto callback = std::move(current_->callback);
    current_.reset();
    answer(std::move(callback), std::move(result),
           Delivery{.reused = reused, .new_connection = new_connection});
  }
  start_next();
}

void PooledHttpsConnection::answer(Callback callback, HttpsResponse result,
                                   Delivery delivery) {
  if (!callback) return;
  // Exceptions must not get out: complete() still has to call start_next() after this, or the
  // queued requests would not be sent.
  try {
    callback(std::move(result), delivery);
  } catch (const std::exception& e) {
    telemetry::write_capped_stderr_line("relay_pool: callback exception",
                                        std::string("relay_pool: callback exception: ") + e.what());
  } catch (...) {
    telemetry::write_capped_stderr_line("relay_pool: callback exception",
                                        "relay_pool: unknown callback exception");
  }
}

}  // namespace qel::relay
