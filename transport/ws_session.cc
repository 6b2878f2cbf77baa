#include "transport/ws_session.h"

#include <charconv>
#include <exception>
#include <random>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "telemetry/log_line.h"

namespace qel::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr char kServerHeader[] = "QEL-Storage/0.1.0";
constexpr std::size_t kMaxCloseReason = 123;
// Bulk chunk frames go out as one frame each from a buffer of this size.
constexpr std::size_t kWriteBufferBytes = 1 << 20;

std::string next_session_id() {
  thread_local std::mt19937_64 generator(static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  char text[16];
  auto [end, ec] = std::to_chars(text, text + sizeof(text), generator(), 16);
  (void)ec;
  return std::string(text, end);
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

bool is_quiet_read_end(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream ||
         ec == asio::error::operation_aborted;
}

}  // namespace

WsSession::WsSession(Socket socket, std::atomic<std::int32_t>* connection_counter,
                     std::uint32_t write_queue_max, std::function<void()> on_destroy,
                     WsTimers timers, std::shared_ptr<OutboundAccount> outbound)
    : stream_(std::move(socket)),
      connection_counter_(connection_counter),
      write_queue_max_(write_queue_max),
      on_destroy_(std::move(on_destroy)),
      timers_(timers),
      outbound_(outbound ? std::move(outbound) : std::make_shared<OutboundAccount>()),
      id_(next_session_id()),
      ping_timer_(stream_.get_executor()),
      close_timer_(stream_.get_executor()) {
  if (connection_counter_) connection_counter_->fetch_add(1);
}

WsSession::~WsSession() {
  for (const OutgoingMessage& message : write_queue_) outbound_->release(message.counted);
  if (connection_counter_) connection_counter_->fetch_sub(1);
  if (on_destroy_) on_destroy_();
}

void WsSession::set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }

WsSession::Pointer WsSession::with_hold(const Pointer& session,
                                        std::shared_ptr<void> hold) {
  struct Holder {
    Pointer session;
    std::shared_ptr<void> hold;
  };
  auto holder = std::make_shared<Holder>(Holder{session, std::move(hold)});
  WsSession* raw = holder->session.get();
  return Pointer(std::move(holder), raw);
}

void WsSession::run_with_request(UpgradeRequest request, std::string client_address) {
  // A peer that has already reset the connection fails here; the accept below
  // then fails as well and the session ends through finish() as usual.
  beast::error_code ec;
  remote_endpoint_ = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
  remote_address_ = client_address.empty() ? endpoint_text(remote_endpoint_)
                                           : std::move(client_address);
  const auto authorization = request.find(beast::http::field::authorization);
  if (authorization != request.end()) authorization_ = std::string(authorization->value());
  upgrade_request_ = std::move(request);
  do_accept_with_request();
}

void WsSession::do_accept_with_request() {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = timers_.handshake_timeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  stream_.set_option(timeout);
  stream_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) {
        response.set(beast::http::field::server, kServerHeader);
      }));
  stream_.auto_fragment(false);
  stream_.read_message_max(kMaxMessageBytes);
  stream_.write_buffer_bytes(kWriteBufferBytes);
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().set_option(asio::ip::tcp::no_delay(true),
                                                       ignored);
  stream_.async_accept(upgrade_request_, beast::bind_front_handler(
                                             &WsSession::on_accept, shared_from_this()));
}

void WsSession::on_accept(beast::error_code ec) {
  upgrade_request_ = {};
  if (ec) {
    log_line("accept: " + ec.message());
    return finish();
  }
  opened_ = true;
  start_ping_timer();
  do_read();
  // A close asked for during the handshake goes out now.
  if (close_pending_ && !writing_) send_close_frame();
}

void WsSession::do_read() {
  stream_.async_read(read_buffer_, beast::bind_front_handler(&WsSession::on_read,
                                                             shared_from_this()));
}

void WsSession::on_read(beast::error_code ec, std::size_t) {
  if (ec) {
    if (!is_quiet_read_end(ec)) log_line("read: " + ec.message());
    return finish();
  }
  try {
    deliver_message();
  } catch (const std::exception& e) {
    log_line(std::string("callback exception: ") + e.what());
    return finish();
  } catch (...) {
    log_line("unknown callback exception");
    return finish();
  }
  do_read();
}

void WsSession::deliver_message() {
  auto self = shared_from_this();
  if (stream_.got_text()) {
    std::string text = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    if (handlers_.on_text) handlers_.on_text(self, std::move(text));
    return;
  }
  auto data = read_buffer_.data();
  const auto* begin = static_cast<const std::uint8_t*>(data.data());
  std::vector<std::uint8_t> bytes(begin, begin + data.size());
  read_buffer_.consume(read_buffer_.size());
  if (handlers_.on_binary) handlers_.on_binary(self, std::move(bytes));
}

void WsSession::send_text(const std::string& text) {
  if (handlers_.on_send) handlers_.on_send(shared_from_this(), text, false);
  if (!accepting()) return;
  // Counted before it is posted: messages waiting for the strand hold memory
  // as much as queued ones.
  if (!outbound_->try_add(text.size())) return close_for_overflow();
  post_text(text, text.size());
}

void WsSession::post_text(std::string text, std::uint64_t counted) {
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), text = std::move(text), counted]() mutable {
    self->enqueue(OutgoingMessage{std::move(text), {}, false, counted});
  });
}

void WsSession::send_binary(std::vector<std::uint8_t> data) {
  if (handlers_.on_send) {
    // One block copy: building the text from the byte iterators would copy
    // byte by byte.
    handlers_.on_send(shared_from_this(),
                      std::string(reinterpret_cast<const char*>(data.data()), data.size()), true);
  }
  if (!accepting()) return;
  const std::uint64_t counted = data.size();
  if (!outbound_->try_add(counted)) return close_for_overflow();
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), data = std::move(data), counted]() mutable {
               self->enqueue(OutgoingMessage{{}, std::move(data), true, counted});
             });
}

void WsSession::send_text(std::string text, std::uint64_t reserved) {
  if (text.size() > reserved) {
    outbound_->force_add(text.size() - reserved);
  } else {
    outbound_->release(reserved - text.size());
  }
  if (handlers_.on_send) handlers_.on_send(shared_from_this(), text, false);
  if (!accepting()) return outbound_->release(text.size());
  const std::uint64_t counted = text.size();
  post_text(std::move(text), counted);
}

void WsSession::close_for_overflow() {
  accepting_.store(false);
  if (!overflow_logged_.exchange(true)) {
    log_line("write queue overflow (limit=" + std::to_string(outbound_->max_bytes()) +
             " bytes), closing 1008");
  }
  // The waiting messages go at once: a client that stopped reading would
  // otherwise hold them until the close deadline.
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->do_close(1008, "Write queue overflow");
    self->drop_waiting();
  });
}

void WsSession::drop_waiting() {
  outbound_->drop_waiting();
  const std::size_t keep = writing_ ? 1 : 0;
  while (write_queue_.size() > keep) {
    outbound_->release(write_queue_.back().counted);
    write_queue_.pop_back();
  }
  // A deque keeps its blocks; the queue of a flooded session may have grown
  // large.
  write_queue_.shrink_to_fit();
}

void WsSession::enqueue(OutgoingMessage message) {
  if (closing_) return outbound_->release(message.counted);
  if (write_queue_.size() >= write_queue_max_) {
    outbound_->release(message.counted);
    log_line("write queue overflow (limit=" + std::to_string(write_queue_max_) +
             "), closing 1008");
    do_close(1008, "Write queue overflow");
    return;
  }
  write_queue_.push_back(std::move(message));
  if (!writing_) do_send_next();
}

void WsSession::do_send_next() {
  if (write_queue_.empty()) {
    writing_ = false;
    if (close_pending_ && opened_) send_close_frame();
    return;
  }
  writing_ = true;
  const OutgoingMessage& front = write_queue_.front();
  stream_.binary(front.binary);
  auto handler = beast::bind_front_handler(&WsSession::on_write, shared_from_this());
  if (front.binary) {
    stream_.async_write(asio::buffer(front.bytes), std::move(handler));
  } else {
    stream_.async_write(asio::buffer(front.text), std::move(handler));
  }
}

void WsSession::on_write(beast::error_code ec, std::size_t) {
  if (ec) {
    writing_ = false;
    if (ec != asio::error::operation_aborted) log_line("write: " + ec.message());
    return finish();
  }
  outbound_->release(write_queue_.front().counted);
  write_queue_.pop_front();
  do_send_next();
}

void WsSession::start_ping_timer() {
  ping_timer_.expires_after(timers_.ping_interval);
  ping_timer_.async_wait(beast::bind_front_handler(&WsSession::on_ping_timer,
                                                   shared_from_this()));
}

void WsSession::on_ping_timer(beast::error_code ec) {
  if (ec || closing_) return;
  stream_.async_ping({}, beast::bind_front_handler(&WsSession::on_ping,
                                                   shared_from_this()));
}

void WsSession::on_ping(beast::error_code ec) {
  // A failed ping stops the chain quietly; the read notices the end.
  if (ec || closing_) return;
  start_ping_timer();
}

void WsSession::close(std::uint16_t code, const std::string& reason) {
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), code, reason]() mutable {
               self->do_close(code, std::move(reason));
             });
}

void WsSession::do_close(std::uint16_t code, std::string reason) {
  if (closing_) return;
  closing_ = true;
  accepting_.store(false);
  // Replies not started yet never will be.
  outbound_->drop_waiting();
  ping_timer_.cancel();
  if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
  close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code),
                                          beast::string_view(reason));
  // Messages queued before the close still go out first (a refusal reply is
  // queued right before its close). The deadline covers a peer that never
  // drains them or never answers the close frame.
  close_timer_.expires_after(timers_.handshake_timeout);
  close_timer_.async_wait(beast::bind_front_handler(&WsSession::on_close_deadline,
                                                    shared_from_this()));
  close_pending_ = true;
  if (opened_ && !writing_) send_close_frame();
}

void WsSession::send_close_frame() {
  close_pending_ = false;
  stream_.async_close(close_reason_, beast::bind_front_handler(&WsSession::on_close_frame,
                                                               shared_from_this()));
}

void WsSession::on_close_frame(beast::error_code) {
  // The pending read sees the peer's answer (or the failure) and ends the
  // session; nothing to do here.
}

void WsSession::on_close_deadline(beast::error_code ec) {
  if (ec || finished_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

void WsSession::finish() {
  if (finished_) return;
  finished_ = true;
  closing_ = true;
  accepting_.store(false);
  ping_timer_.cancel();
  close_timer_.cancel();
  drop_waiting();
  if (handlers_.on_close) handlers_.on_close(shared_from_this());
}

void WsSession::log_line(const std::string& text) const {
  telemetry::write_stderr_line("ws_session[" + id_ + "]: " + text);
}

}  // namespace qel::transport
