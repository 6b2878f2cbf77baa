#include "transport/ws_session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <random>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "telemetry/log_line.h"
#include "transport/milliseconds_text.h"
#include "transport/release_on_strand.h"
#include "transport/write_progress_policy.h"

namespace qel::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr char kServerHeader[] = "QEL-Storage/0.1.0";
// The topics of the lines a client can cause at will, each capped for
// every connection at once. Closes of every code and why ("..., closing
// <code>"), and the read, write and accept failures that end a connection:
constexpr std::string_view kClosesTopic = "ws_session closes";
// "answer deadline (limit=...): <n> replies cut, closing <code>":
constexpr std::string_view kAnswerDeadlinesTopic = "ws_session answer deadlines";
// Connections dropped past a deadline: write, pong and message timeouts.
constexpr std::string_view kTimeoutsTopic = "ws_session timeouts";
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

// The reason sent with a close the stream decided inside a read.
std::string held_close_reason(std::uint16_t code, const beast::error_code& ec) {
  switch (static_cast<websocket::close_code>(code)) {
    case websocket::close_code::bad_payload:
      return "Invalid UTF-8 in a text message";
    case websocket::close_code::too_big:
      return "Message too big";
    default:
      return "Protocol error: " + ec.message();
  }
}

}  // namespace

WsSession::WsSession(Socket socket, std::atomic<std::int32_t>* connection_counter,
                     std::uint32_t write_queue_max, std::function<void()> on_destroy,
                     WsTimers timers, std::shared_ptr<OutboundAccount> outbound)
    : stream_(std::move(socket)),
      connection_counter_(connection_counter),
      on_destroy_(std::move(on_destroy)),
      timers_(timers),
      outbound_(outbound ? std::move(outbound) : std::make_shared<OutboundAccount>()),
      id_(next_session_id()),
      reader_(stream_, timers.message_timeout, reader_hooks()),
      liveness_(stream_.get_executor(),
                {timers.ping_interval, timers.pong_timeout, timers.write_timeout},
                liveness_hooks()),
      close_timer_(stream_.get_executor()),
      outgoing_(stream_, outbound_, write_queue_max, outgoing_events()),
      handoff_(outgoing_, stream_.get_executor(), outbound_, write_queue_max, handoff_hooks()),
      answer_timer_(stream_.get_executor()) {
  if (connection_counter_) connection_counter_->fetch_add(1);
}

WsSession::~WsSession() {
  // Held by nothing any more: what is queued will never go.
  outgoing_.drop_all(end_cause());
  if (connection_counter_) connection_counter_->fetch_sub(1);
  if (on_destroy_) on_destroy_();
}

void WsSession::set_handlers(Handlers handlers) {
  handlers_ = std::move(handlers);
  std::function<void(const std::string&, bool)> record;
  if (handlers_.on_send) {
    record = [this](const std::string& frame, bool binary) {
      handlers_.on_send(shared_from_this(), frame, binary);
    };
  }
  handoff_.set_record(std::move(record), handlers_.written_when_recorded);
}

void WsSession::set_capped_lines(telemetry::CappedLines* lines) { capped_lines_ = lines; }

void WsSession::set_receiving(IncomingMessage::Space space) {
  reader_.set_space(std::move(space));
}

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
  // The session enforces the limit itself (refuse_too_big): the stream's
  // own check would close at once, dropping replies to earlier requests.
  stream_.read_message_max(0);
  stream_.write_buffer_bytes(kWriteBufferBytes);
  // The stream calls it only inside this session's reads.
  stream_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) liveness_.on_pong();
  });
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
  if (phase_ == Phase::kHandshake) phase_ = Phase::kOpen;
  // Until the session's own close, the close the stream would write inside a
  // failing read (the only write it makes while not open) waits for the
  // replies to what was taken.
  stream_.next_layer().hold_closes_while([this] { return !stream_.is_open(); });
  liveness_.start();
  reader_.start();
  // A close asked for during the handshake goes out now.
  if (close_owed() && !outgoing_.writing()) send_close_frame();
}

IncomingReader::Hooks WsSession::reader_hooks() {
  IncomingReader::Hooks hooks;
  // Bound into handlers only once the session is owned by a shared pointer.
  hooks.keep_alive = [this]() -> std::shared_ptr<void> { return shared_from_this(); };
  hooks.run_callback = [this](const std::function<void()>& handling) {
    return run_callback(handling);
  };
  hooks.on_text = [this](std::string text) {
    if (handlers_.on_text) handlers_.on_text(shared_from_this(), std::move(text));
  };
  hooks.on_binary = [this](std::vector<std::uint8_t> bytes) {
    if (handlers_.on_binary) handlers_.on_binary(shared_from_this(), std::move(bytes));
  };
  hooks.on_spilled = [this](SpilledMessage message) { hand_on_spilled(std::move(message)); };
  hooks.takes_late_text = [this] { return !closing() && handlers_.on_late_text != nullptr; };
  hooks.late_text = [this](std::string text) {
    handlers_.on_late_text(shared_from_this(), std::move(text));
  };
  hooks.read_failed = [this](const beast::error_code& ec, bool discarding) {
    on_read_failed(ec, discarding);
  };
  hooks.close_when_answered = [this](std::uint16_t code, const std::string& reason) {
    do_close_when_answered(code, reason);
  };
  hooks.close_waits = [this] { return phase_ == Phase::kAnswering; };
  hooks.replies_in_the_way = [this] {
    return (!outgoing_.empty() || handoff_.posted() != 0) && !outbound_->node_within_budget();
  };
  hooks.stream_failed = [this] { return outgoing_.raw(); };
  hooks.on_message_done = [this] { close_if_answered(); };
  hooks.drop = [this](const std::string& why) { drop_connection(why); };
  hooks.log = [this](const std::string& line) { log_line(line); };
  return hooks;
}

void WsSession::on_read_failed(const beast::error_code& ec, bool discarding) {
  if (discarding) {
    if (!outgoing_.raw() && stream_.next_layer().close_held()) return on_close_held(ec);
    return finish();
  }
  if (stream_.next_layer().close_held()) return on_close_held(ec);
  if (!is_quiet_read_end(ec)) log_line("read: " + ec.message());
  finish();
}

bool WsSession::run_callback(const std::function<void()>& callback) {
  try {
    callback();
    return true;
  } catch (const std::exception& e) {
    fail_callback(std::string("callback exception: ") + e.what());
  } catch (...) {
    fail_callback("unknown callback exception");
  }
  return false;
}

void WsSession::fail_callback(const std::string& what) {
  log_line(what + ", closing 1011");
  if (ended()) return;
  // Posted: replies sent before it still go out first.
  close(static_cast<std::uint16_t>(websocket::close_code::internal_error), "Internal error");
  reader_.discard_after_failure();
}

void WsSession::give_way(std::uint64_t message, const std::string& why) {
  reader_.give_way(message, why);
}

void WsSession::on_close_held(const beast::error_code& ec) {
  // The stream is done: no ping, and the frames still to go are written
  // under it. A write of its own that was waiting fails without a byte
  // written (after this), and goes out that way too.
  outgoing_.go_raw();
  liveness_.stop_pings();
  const std::uint16_t code = stream_.next_layer().held_close_code();
  if (ec == websocket::error::closed) {
    // The peer closed first: its close is answered now, as the stream would
    // have, and what it left unanswered is dropped.
    finish();
    close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code));
    return send_close_frame();
  }
  if (phase_ == Phase::kHandshake || phase_ == Phase::kOpen) {
    log_line("read: " + ec.message() + ", closing " + std::to_string(code));
  }
  // As the node's other closes: the requests taken before the message that
  // broke the protocol are answered first.
  do_close_when_answered(code, held_close_reason(code, ec));
  reader_.start_drain_timer();
  // Nothing the peer sends can be read any more: what waits for it will not
  // come.
  if (handlers_.on_reading_ended) handlers_.on_reading_ended(shared_from_this(), code);
}

void WsSession::on_raw_close_written(beast::error_code ec, std::size_t) {
  if (ec) return finish();
  auto& socket = beast::get_lowest_layer(stream_).socket();
  if (ended()) {
    // The peer's close answered: the stream's own teardown (the peer's end
    // read, then the socket closed), bounded as the stream bounds it.
    close_timer_.expires_after(timers_.handshake_timeout);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      beast::error_code ignored;
      if (!ec) beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
    using websocket::async_teardown;
    async_teardown(beast::role_type::server, socket,
                   [self = shared_from_this()](beast::error_code) { self->close_timer_.cancel(); });
    return;
  }
  // The read that drops what comes sees the peer's end (or the close
  // deadline drops it).
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void WsSession::drop_connection(const std::string& why) {
  log_line(kTimeoutsTopic, why);
  dropped_by_node_.store(true);
  beast::error_code ignored;
  // A pending read or write ends the session when it fails.
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

void WsSession::hand_on_spilled(SpilledMessage message) {
  auto self = shared_from_this();
  if (handlers_.on_spilled) {
    handlers_.on_spilled(self, std::move(message));
  } else if (message.binary()) {
    const auto bytes = message.bytes();
    if (handlers_.on_binary) handlers_.on_binary(self, {bytes.begin(), bytes.end()});
  } else if (handlers_.on_text) {
    handlers_.on_text(self, std::string(message.text()));
  }
}

std::shared_ptr<void> WsSession::hold_reading() { return reader_.hold_reading(); }

std::shared_ptr<void> WsSession::open_request() {
  ++open_requests_;
  return release_on_strand(stream_.get_executor(), shared_from_this(), this,
                           &WsSession::on_request_answered);
}

void WsSession::on_request_answered() {
  // Posted after every reply the request's handler sent before letting go:
  // those are queued by now.
  --open_requests_;
  close_if_answered();
}

void WsSession::send_text(const std::string& text, SendDone done) {
  handoff_.send_text(text, std::move(done));
}

void WsSession::send_binary(std::vector<std::uint8_t> data, SendDone done) {
  handoff_.send_binary(std::move(data), std::move(done));
}

void WsSession::send_stream(OutgoingStream stream, std::uint64_t reserved, SendDone done) {
  handoff_.send_stream(std::move(stream), reserved, std::move(done));
}

void WsSession::send_text(std::string text, std::uint64_t reserved, SendDone done) {
  handoff_.send_text(std::move(text), reserved, std::move(done));
}

void WsSession::close_for_overflow() { handoff_.close_for_overflow(); }

OutgoingHandoff::Hooks WsSession::handoff_hooks() {
  OutgoingHandoff::Hooks hooks;
  // Bound into handlers only once the session is owned by a shared pointer.
  hooks.keep_alive = [this]() -> std::shared_ptr<void> { return shared_from_this(); };
  hooks.end_cause = [this] { return end_cause(); };
  hooks.closing = [this] { return closing(); };
  hooks.close = [this](std::uint16_t code, const std::string& reason) { do_close(code, reason); };
  hooks.log = [this](const std::string& line) { log_line(line); };
  return hooks;
}

OutgoingQueue::Events WsSession::outgoing_events() {
  OutgoingQueue::Events events;
  // Bound into handlers only once the session is owned by a shared pointer.
  events.keep_alive = [this]() -> std::shared_ptr<void> { return shared_from_this(); };
  events.on_start = [this] { liveness_.on_write_start(); };
  events.on_idle = [this] { on_outgoing_idle(); };
  events.on_failed = [this](const beast::error_code&) { finish(); };
  events.on_unproducible = [this](const std::string& why) { drop_connection(why); };
  events.on_piece_ready = [this] {
    // The node's wait is not the peer's: the deadline counts from here.
    beast::get_lowest_layer(stream_).rate_policy().restart(std::chrono::steady_clock::now());
  };
  events.log = [this](const std::string& line) { log_line(line); };
  events.drop_cause = [this] { return end_cause(); };
  events.written = [this] { return beast::get_lowest_layer(stream_).rate_policy().written(); };
  events.delivered = [this] { return delivered_bytes(); };
  return events;
}

void WsSession::on_outgoing_idle() {
  reader_.on_replies_gone();
  if (close_owed() && opened_) send_close_frame();
  close_if_answered();
}

SessionLiveness::Hooks WsSession::liveness_hooks() {
  SessionLiveness::Hooks hooks;
  // Bound into handlers only once the session is owned by a shared pointer.
  hooks.keep_alive = [this]() -> std::shared_ptr<void> { return shared_from_this(); };
  hooks.send_ping = [this](std::function<void(beast::error_code)> done) {
    stream_.async_ping({}, std::move(done));
  };
  hooks.delivered = [this] { return delivered_bytes(); };
  hooks.writing = [this] { return outgoing_.writing(); };
  hooks.waiting_for_piece = [this] { return outgoing_.waiting_for_piece(); };
  hooks.reading_held = [this] { return reader_.reading_held(); };
  hooks.last_progress = [this] {
    return beast::get_lowest_layer(stream_).rate_policy().last_progress();
  };
  hooks.restart_progress = [this] {
    beast::get_lowest_layer(stream_).rate_policy().restart(std::chrono::steady_clock::now());
  };
  hooks.drop = [this](const std::string& why) { drop_connection(why); };
  return hooks;
}

std::uint64_t WsSession::delivered_bytes() {
  auto& socket = beast::get_lowest_layer(stream_).socket();
  const std::uint64_t written = beast::get_lowest_layer(stream_).rate_policy().written();
  int unacknowledged = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0) return 0;
  return written - std::min<std::uint64_t>(written, static_cast<std::uint64_t>(unacknowledged));
}

void WsSession::close(std::uint16_t code, const std::string& reason) {
  // Counted as posted: a message sent after it waits behind it.
  handoff_.post_in_turn([this, code, reason]() mutable { do_close(code, std::move(reason)); });
}

void WsSession::close_when_answered(std::uint16_t code, const std::string& reason) {
  handoff_.post_in_turn(
      [this, code, reason]() mutable { do_close_when_answered(code, std::move(reason)); });
}

void WsSession::do_close_when_answered(std::uint16_t code, std::string reason) {
  if (ended()) return;
  // Nothing more is taken: a message half received goes unanswered, and
  // what comes is read only to find the peer's answer to the close (and,
  // where the stream can still be read, the small texts on_late_text takes).
  const bool first_close = phase_ == Phase::kHandshake || phase_ == Phase::kOpen;
  reader_.stop_taking(code, first_close);
  if (!first_close) return;
  phase_ = Phase::kAnswering;
  answer_close_code_ = code;
  answer_close_reason_ = std::move(reason);
  answer_timer_.expires_after(
      std::min<std::chrono::steady_clock::duration>(kAnswerDeadline, timers_.write_timeout));
  answer_timer_.async_wait(
      beast::bind_front_handler(&WsSession::on_answer_deadline, shared_from_this()));
  close_if_answered();
}

void WsSession::close_if_answered() {
  if (phase_ != Phase::kAnswering) return;
  // A message held or waiting for its turn was taken whole: its request is
  // yet to come.
  if (open_requests_ != 0 || reader_.message_pending()) return;
  if (!outgoing_.empty()) return;
  do_close(answer_close_code_, answer_close_reason_);
}

void WsSession::on_answer_deadline(beast::error_code ec) {
  if (ec || phase_ != Phase::kAnswering) return;
  const std::size_t unstarted = outgoing_.waiting();
  const std::size_t cut = open_requests_ + (reader_.message_pending() ? 1 : 0) + unstarted;
  log_line(kAnswerDeadlinesTopic, "answer deadline (limit=" +
           milliseconds_text(std::min<std::chrono::steady_clock::duration>(
               kAnswerDeadline, timers_.write_timeout)) +
           " ms): " + std::to_string(cut) + " replies cut, closing " +
           std::to_string(answer_close_code_));
  answers_cut_.store(true);
  do_close(answer_close_code_, answer_close_reason_);
  handoff_.drop_waiting(end_cause());
}

void WsSession::do_close(std::uint16_t code, std::string reason) {
  if (closing()) return;
  phase_ = Phase::kClosePending;
  answer_timer_.cancel();
  handoff_.stop_accepting(code);
  // Replies not started yet never will be.
  outbound_->drop_waiting();
  liveness_.stop_pings();
  if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
  close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code),
                                          beast::string_view(reason));
  // Messages queued before the close still go out first (a refusal reply is
  // queued right before its close). The deadline covers a peer that never
  // drains them or never answers the close frame.
  close_timer_.expires_after(timers_.handshake_timeout);
  close_timer_.async_wait(beast::bind_front_handler(&WsSession::on_close_deadline,
                                                    shared_from_this()));
  if (opened_ && !outgoing_.writing()) send_close_frame();
}

void WsSession::send_close_frame() {
  if (phase_ == Phase::kClosePending) phase_ = Phase::kCloseSent;
  if (phase_ == Phase::kEndedCloseOwed) phase_ = Phase::kEnded;
  // A read dropping the rest of a refused message is inside the stream: the
  // stream's close would wait on it, behind a frame the peer may never end,
  // and neither would complete. The close goes out under the stream.
  if (reader_.discarding_in_stream()) outgoing_.go_raw();
  if (outgoing_.raw()) {
    const auto code = static_cast<std::uint16_t>(close_reason_.code);
    std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    payload.append(close_reason_.reason.data(), close_reason_.reason.size());
    return outgoing_.write_raw_close(
        std::move(payload), [self = shared_from_this()](beast::error_code ec) {
          self->on_raw_close_written(ec, 0);
        });
  }
  // The session's own close goes out through the stream.
  stream_.next_layer().hold_closes_while(nullptr);
  stream_.async_close(close_reason_, beast::bind_front_handler(&WsSession::on_close_frame,
                                                               shared_from_this()));
}

void WsSession::on_close_frame(beast::error_code) {
  // The pending read sees the peer's answer (or the failure) and ends the
  // session; nothing to do here.
}

void WsSession::on_close_deadline(beast::error_code ec) {
  if (ec || ended()) return;
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

void WsSession::finish() {
  if (ended()) return;
  // A close frame waiting for the write under way still follows it.
  phase_ = phase_ == Phase::kClosePending ? Phase::kEndedCloseOwed : Phase::kEnded;
  handoff_.stop_accepting(0);
  liveness_.stop_pings();
  outgoing_.stop();
  // What the peer acknowledged before it went counts as delivered.
  outgoing_.settle();
  // A stream waiting for its next piece has no write under way to end it.
  if (outgoing_.waiting_for_piece()) outgoing_.drop_all(end_cause());
  handoff_.drop_waiting(end_cause());
  // A write still under way goes on under its deadline: its message is
  // written whole or dropped, never left pending.
  if (!outgoing_.writing()) liveness_.stop_write_deadline();
  close_timer_.cancel();
  answer_timer_.cancel();
  reader_.stop();
  if (handlers_.on_close) handlers_.on_close(shared_from_this());
}

std::string WsSession::end_cause() const {
  if (accepting()) return {};
  const std::uint16_t code = handoff_.own_close_code();
  if (code == static_cast<std::uint16_t>(websocket::close_code::going_away)) return "stopping";
  if (answers_cut_.load()) return "answer deadline";
  if (code != 0) return "closed " + std::to_string(code);
  if (dropped_by_node_.load()) return "connection dropped";
  return "client closed";
}

void WsSession::log_line(const std::string& text) const { log_line(kClosesTopic, text); }

void WsSession::log_line(std::string_view topic, const std::string& text) const {
  const std::string line = "ws_session[" + id_ + "]: " + text;
  if (capped_lines_ != nullptr) return capped_lines_->write(topic, line);
  telemetry::write_stderr_line(line);
}

}  // namespace qel::transport
