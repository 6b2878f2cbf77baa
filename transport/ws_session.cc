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
// How long a connection that refused a message is drained while its peer sends
// nothing: a peer in the middle of a frame answers the close only once the
// frame ends.
constexpr auto kDrainIdle = std::chrono::seconds(2);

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
// A close of the node's own after which the stream can still be read: the
// peer may go on acknowledging what it is sent until the close goes out.
bool reads_on_while_closing(std::uint16_t code) {
  switch (static_cast<websocket::close_code>(code)) {
    case websocket::close_code::try_again_later:
    case websocket::close_code::too_big:
    case websocket::close_code::going_away:
      return true;
    default:
      return false;
  }
}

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
      write_queue_max_(write_queue_max),
      on_destroy_(std::move(on_destroy)),
      timers_(timers),
      outbound_(outbound ? std::move(outbound) : std::make_shared<OutboundAccount>()),
      id_(next_session_id()),
      message_timer_(stream_.get_executor()),
      drain_timer_(stream_.get_executor()),
      liveness_(stream_.get_executor(),
                {timers.ping_interval, timers.pong_timeout, timers.write_timeout},
                liveness_hooks()),
      close_timer_(stream_.get_executor()),
      outgoing_(stream_, outbound_, write_queue_max, outgoing_events()),
      answer_timer_(stream_.get_executor()) {
  if (connection_counter_) connection_counter_->fetch_add(1);
}

WsSession::~WsSession() {
  // Held by nothing any more: what is queued will never go.
  outgoing_.drop_all(end_cause());
  if (connection_counter_) connection_counter_->fetch_sub(1);
  if (on_destroy_) on_destroy_();
}

void WsSession::set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }

void WsSession::set_capped_lines(telemetry::CappedLines* lines) { capped_lines_ = lines; }

void WsSession::set_receiving(IncomingMessage::Space space) {
  spill_writer_ = space.writer;
  incoming_.set_space(std::move(space), [weak = weak_from_this()](std::uint64_t message,
                                                                 const std::string& why) {
    if (const Pointer session = weak.lock()) session->give_way(message, why);
  });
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
  // Until the session's own close, the close the stream would write inside a
  // failing read (the only write it makes while not open) waits for the
  // replies to what was taken.
  stream_.next_layer().hold_closes_while([this] { return !stream_.is_open(); });
  liveness_.start();
  do_read();
  // A close asked for during the handshake goes out now.
  if (close_pending_ && !outgoing_.writing()) send_close_frame();
}

void WsSession::do_read() {
  // Replies wait while the node's memory for them is past its budget: this
  // client's next request waits until they have gone.
  if ((!outgoing_.empty() || posted_.load() != 0) && !outbound_->node_within_budget()) {
    awaiting_drain_ = true;
    return;
  }
  awaiting_drain_ = false;
  // A new message: its first bytes tell its kind and its first frame's
  // length. Nothing is read ahead of them.
  stream_.next_layer().limit_read_ahead(0);
  reading_ = true;
  stream_.async_read_some(asio::buffer(probe_), beast::bind_front_handler(
                                                    &WsSession::on_read, shared_from_this()));
}

void WsSession::on_read(beast::error_code ec, std::size_t bytes) {
  reading_ = false;
  if (finished_) return drop_incoming();
  if (ec) {
    if (stream_.next_layer().close_held()) return on_close_held(ec);
    if (!is_quiet_read_end(ec)) log_line("read: " + ec.message());
    return finish();
  }
  // Bytes from the peer answer a ping as well as a pong does: a peer in the
  // middle of a long frame cannot send its pong before the frame ends.
  if (bytes != 0) liveness_.on_peer_bytes();
  if (discarding_) {
    drop_incoming();
    // Bytes of a message begun before the close are not the start of one.
    take_late(!late_in_message_, bytes);
    return do_discard();
  }
  if (!incoming_.active()) {
    incoming_.start(++message_count_, !stream_.got_text(), probe_.data(), bytes);
    if (!stream_.is_message_done()) start_message_deadline();
  } else if (IncomingMessage::SpillWrite write = incoming_.finish_read(bytes)) {
    return write_spill(std::move(write));
  }
  read_on();
}

void WsSession::read_on() {
  if (!stream_.is_message_done()) {
    // The frame's header declares its length: a message past the limit is
    // known before its bytes come. Between frames of a message the hint is
    // one byte more than is known to come (an empty last frame may follow).
    const std::uint64_t hint = stream_.read_size_hint(1);
    const std::uint64_t ahead = frame_ends_message() ? hint : hint - 1;
    if (incoming_.size() + ahead > kMaxMessageBytes) return refuse_too_big();
    return do_read_rest();
  }
  // Its last frame came whole in one read.
  if (incoming_.size() > kMaxMessageBytes) return refuse_too_big();
  if (!run_callback([this] { deliver_message(); })) return;
  // A held message's release reads on, and a message from disk's turn.
  if (!read_held_ && !awaiting_turn_ && !discarding_) do_read();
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
  if (finished_) return;
  drop_incoming();
  // Posted: replies sent before it still go out first.
  close(static_cast<std::uint16_t>(websocket::close_code::internal_error), "Internal error");
  // What the peer sends meanwhile is dropped until it answers the close; a
  // held session starts dropping once its hold is gone.
  if (std::exchange(discarding_, true) || reading_ || read_held_) return;
  do_discard();
}

void WsSession::do_read_rest() {
  // The rest of the current frame, as its header declared it; at the end of
  // a frame that does not end the message, one byte of the next one.
  std::string refusal;
  IncomingMessage::SpillWrite first;
  const IncomingMessage::Target target =
      incoming_.prepare_read(stream_.read_size_hint(1), refusal, first);
  if (!refusal.empty()) return refuse_message(refusal);
  // Just gone to disk: its bytes so far are written first.
  if (first) return write_spill(std::move(first));
  // Nothing is read off the socket past what the read counts for. Past a
  // frame that does not end the message, the next frame's header comes in
  // the same read, into the stream's own fixed slot.
  stream_.next_layer().limit_read_ahead(
      frame_ends_message() ? target.size : target.size + CoalescedReadStream::kFrameHeaderMax);
  reading_ = true;
  stream_.async_read_some(asio::buffer(target.data, target.size),
                          beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
}

void WsSession::write_spill(IncomingMessage::SpillWrite write) {
  writing_spill_ = true;
  auto written = [self = shared_from_this()](std::string refusal) {
    asio::post(self->stream_.get_executor(), [self, refusal = std::move(refusal)] {
      self->on_spill_written(refusal);
    });
  };
  if (!spill_writer_) return written(write());
  asio::post(spill_writer_, [write = std::move(write), written = std::move(written)] {
    written(write());
  });
}

void WsSession::on_spill_written(const std::string& refusal) {
  writing_spill_ = false;
  // Refused or ended meanwhile: the write owned what it wrote.
  if (finished_ || discarding_) return;
  if (!refusal.empty()) return refuse_message(refusal);
  incoming_.spill_written();
  read_on();
}

bool WsSession::frame_ends_message() {
  // A frame that does not end its message reads as longer than any message.
  constexpr std::size_t kPastLargest = kMaxMessageBytes + 1;
  return stream_.read_size_hint(kPastLargest) != kPastLargest;
}

void WsSession::give_way(std::uint64_t message, const std::string& why) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), message, why] {
    self->do_give_way(message, why);
  });
}

void WsSession::do_give_way(std::uint64_t message, const std::string& why) {
  if (finished_ || discarding_ || !incoming_.active() || message != message_count_) return;
  refuse_message(why);
}

void WsSession::refuse_message(const std::string& why) {
  log_line("message gives way: " + why + " (received=" + std::to_string(incoming_.size()) +
           (incoming_.spilled() ? " bytes, spilled" : " bytes") + "), closing 1013");
  // The messages before it were taken: their replies go out before the close.
  do_close_when_answered(static_cast<std::uint16_t>(websocket::close_code::try_again_later),
                         "Try again later: " + why);
  start_drain_timer();
}

void WsSession::refuse_too_big() {
  log_line("message too big (limit=" + std::to_string(kMaxMessageBytes) +
           " bytes, received=" + std::to_string(incoming_.size()) + " bytes), closing 1009");
  // As the node's other closes: the messages before it were taken, and
  // their replies go out first.
  do_close_when_answered(static_cast<std::uint16_t>(websocket::close_code::too_big),
                         "Message too big");
  start_drain_timer();
}

void WsSession::start_drain_timer() {
  drained_at_timer_ = beast::get_lowest_layer(stream_).rate_policy().read();
  drain_timer_.expires_after(kDrainIdle);
  drain_timer_.async_wait(
      beast::bind_front_handler(&WsSession::on_drain_idle, shared_from_this()));
}

void WsSession::on_drain_idle(beast::error_code ec) {
  if (ec || finished_) return;
  // The close frame has yet to follow the replies.
  if (answering_) return start_drain_timer();
  // Bytes still come (read by this session or by the stream's own close):
  // the peer is finishing what it sends before it can read the close.
  if (beast::get_lowest_layer(stream_).rate_policy().read() != drained_at_timer_) {
    return start_drain_timer();
  }
  // All it sent was read, so the connection ends with a FIN, not a reset
  // that could throw away the close frame before the peer reads it.
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

void WsSession::do_discard() {
  // Thrown away as it comes: reading ahead holds nothing for long.
  stream_.next_layer().limit_read_ahead(CoalescedReadStream::kReadBytes);
  reading_ = true;
  auto handler = beast::bind_front_handler(&WsSession::on_discard, shared_from_this());
  // The stream has failed: its bytes are read under it.
  if (outgoing_.raw()) {
    return stream_.next_layer().async_read_some(asio::buffer(probe_), std::move(handler));
  }
  stream_.async_read_some(asio::buffer(probe_), std::move(handler));
}

void WsSession::on_discard(beast::error_code ec, std::size_t bytes) {
  reading_ = false;
  if (ec && !finished_ && !outgoing_.raw() && stream_.next_layer().close_held()) {
    return on_close_held(ec);
  }
  if (ec || finished_) return finish();
  take_late(!late_in_message_, bytes);
  do_discard();
}

void WsSession::take_late(bool starts, std::size_t bytes) {
  if (!reading_acks_ || outgoing_.raw()) return;
  if (starts) {
    late_text_.clear();
    late_text_whole_ = stream_.got_text();
  }
  late_in_message_ = !stream_.is_message_done();
  // Only the bytes of a message begun here are in the probe.
  if (late_text_whole_ && (starts || !late_text_.empty()) &&
      late_text_.size() + bytes <= kProbeBytes) {
    late_text_.append(probe_.data(), bytes);
  } else {
    late_text_whole_ = false;
  }
  if (late_in_message_ || !late_text_whole_ || closing_ || !handlers_.on_late_text) return;
  std::string text = std::exchange(late_text_, {});
  late_text_whole_ = false;
  run_callback([&] { handlers_.on_late_text(shared_from_this(), std::move(text)); });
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
  if (!answering_ && !closing_) {
    log_line("read: " + ec.message() + ", closing " + std::to_string(code));
  }
  // As the node's other closes: the requests taken before the message that
  // broke the protocol are answered first.
  do_close_when_answered(code, held_close_reason(code, ec));
  start_drain_timer();
  // Nothing the peer sends can be read any more: what waits for it will not
  // come.
  if (handlers_.on_reading_ended) handlers_.on_reading_ended(shared_from_this(), code);
}

void WsSession::on_raw_close_written(beast::error_code ec, std::size_t) {
  if (ec) return finish();
  auto& socket = beast::get_lowest_layer(stream_).socket();
  if (finished_) {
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

void WsSession::start_message_deadline() {
  message_timer_.expires_after(timers_.message_timeout);
  message_timer_.async_wait(beast::bind_front_handler(&WsSession::on_message_deadline,
                                                      shared_from_this(), message_count_));
}

void WsSession::on_message_deadline(std::uint64_t message, beast::error_code ec) {
  if (ec || finished_ || message != message_count_) return;
  if (awaiting_turn_) {
    // Its turn may have come meanwhile: then it goes on.
    if (!incoming_.leave_line()) return;
    awaiting_turn_ = false;
    return refuse_message("no turn in memory within " +
                          milliseconds_text(timers_.message_timeout) + " ms");
  }
  if (!incoming_.active()) return;
  drop_connection("message timeout (limit=" + milliseconds_text(timers_.message_timeout) +
                  " ms), closing");
}

void WsSession::drop_connection(const std::string& why) {
  log_line(kTimeoutsTopic, why);
  dropped_by_node_.store(true);
  beast::error_code ignored;
  // A pending read or write ends the session when it fails.
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

void WsSession::deliver_message() {
  message_timer_.cancel();
  if (incoming_.spilled()) return deliver_spilled();
  auto self = shared_from_this();
  // The message leaves in its own memory; the next one starts from the probe.
  // Its room covers it, its parse and what is decoded from it until the
  // handler returns, holding on the budgets what it keeps (a request's body).
  if (incoming_.binary()) {
    std::vector<std::uint8_t> bytes = incoming_.take_bytes();
    if (handlers_.on_binary) handlers_.on_binary(self, std::move(bytes));
  } else {
    std::string text = incoming_.take_text();
    if (handlers_.on_text) handlers_.on_text(self, std::move(text));
  }
  if (!read_held_) incoming_.give_back_room();
}

void WsSession::deliver_spilled() {
  std::string error;
  std::optional<SpilledMessage> message = incoming_.take_spilled(error);
  if (!message) return refuse_message(error);
  if (!incoming_.counts_memory()) return hand_on_spilled(std::move(*message));
  // Its parse takes about its size in memory: handed on in its turn, behind
  // other clients' messages come whole from disk only, each client in turn.
  // Meanwhile nothing is read, and it waits no longer than it may take to
  // arrive.
  awaiting_turn_ = true;
  const std::size_t size = message->size();
  const bool waits = incoming_.take_turn(size, [self = shared_from_this(),
                             message = std::make_shared<SpilledMessage>(std::move(*message))](
                                std::unique_ptr<MemoryRoom::Turn> turn) {
    asio::post(self->stream_.get_executor(),
               [self, message, turn = std::shared_ptr<MemoryRoom::Turn>(std::move(turn))]() mutable {
                 self->on_turn(std::move(*message), std::move(turn));
               });
  });
  if (waits) start_message_deadline();
}

void WsSession::on_turn(SpilledMessage message, std::shared_ptr<MemoryRoom::Turn> turn) {
  awaiting_turn_ = false;
  message_timer_.cancel();
  // Gone meanwhile: the turn goes back with the message.
  if (finished_) return;
  incoming_.keep_turn(std::move(turn));
  if (!run_callback([&] { hand_on_spilled(std::move(message)); })) return;
  read_next();
  close_if_answered();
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
  if (!read_held_) incoming_.give_back_room();
}

std::shared_ptr<void> WsSession::release_on_strand(void (WsSession::*on_release)()) {
  // Released from any thread; the session goes on on its strand.
  struct Hold {
    Pointer session;
    void (WsSession::*on_release)();
    ~Hold() {
      auto strand = session->stream_.get_executor();
      asio::post(strand, [session = std::move(session), call = on_release] {
        ((*session).*call)();
      });
    }
  };
  auto hold = std::make_shared<Hold>();
  hold->session = shared_from_this();
  hold->on_release = on_release;
  return hold;
}

std::shared_ptr<void> WsSession::hold_reading() {
  read_held_ = true;
  return release_on_strand(&WsSession::on_reading_released);
}

void WsSession::on_reading_released() {
  read_held_ = false;
  incoming_.give_back_room();
  read_next();
  close_if_answered();
}

void WsSession::read_next() {
  if (finished_ || reading_ || read_held_ || awaiting_turn_) return;
  if (discarding_) return do_discard();
  do_read();
}

std::shared_ptr<void> WsSession::open_request() {
  ++open_requests_;
  return release_on_strand(&WsSession::on_request_answered);
}

void WsSession::on_request_answered() {
  // Posted after every reply the request's handler sent before letting go:
  // those are queued by now.
  --open_requests_;
  close_if_answered();
}

void WsSession::drop_incoming() {
  // A held message keeps its room until its hold is gone.
  incoming_.drop(read_held_, reading_);
}

void WsSession::send_text(const std::string& text, SendDone done) {
  if (accepting()) {
    // Counted before it is posted: messages waiting for the strand hold
    // memory as much as queued ones.
    if (!outbound_->try_add(text.size())) {
      record_sent(text, false);
      close_for_overflow();
      if (done) done(end_cause());
      return;
    }
    hand_over(OutgoingMessage{text, {}, false, text.size(), nullptr, std::move(done)});
  } else if (done) {
    done(end_cause());
  }
  record_sent(text, false);
}

void WsSession::send_binary(std::vector<std::uint8_t> data, SendDone done) {
  // One block copy: building the text from the byte iterators would copy
  // byte by byte.
  const std::string record =
      handlers_.on_send ? std::string(reinterpret_cast<const char*>(data.data()), data.size())
                        : std::string();
  if (accepting()) {
    const std::uint64_t counted = data.size();
    if (!outbound_->try_add(counted)) {
      record_sent(record, true);
      close_for_overflow();
      if (done) done(end_cause());
      return;
    }
    hand_over(OutgoingMessage{{}, std::move(data), true, counted, nullptr, std::move(done)});
  } else if (done) {
    done(end_cause());
  }
  record_sent(record, true);
}

void WsSession::send_stream(OutgoingStream stream, std::uint64_t reserved, SendDone done) {
  const std::string preview = std::move(stream.preview);
  if (!accepting()) {
    outbound_->release(reserved);
    if (done) done(end_cause());
  } else {
    auto write = std::make_shared<OutgoingQueue::StreamWrite>();
    write->source = std::move(stream);
    hand_over(OutgoingMessage{{}, {}, false, reserved, std::move(write), std::move(done)});
  }
  record_sent(preview, false);
}

void WsSession::send_text(std::string text, std::uint64_t reserved, SendDone done) {
  if (text.size() > reserved) {
    outbound_->force_add(text.size() - reserved);
  } else {
    outbound_->release(reserved - text.size());
  }
  if (!accepting()) {
    record_sent(text, false);
    outbound_->release(text.size());
    if (done) done(end_cause());
    return;
  }
  const std::uint64_t counted = text.size();
  if (handlers_.written_when_recorded || !enqueue_now()) {
    // Recorded before the text moves to the strand's thread.
    record_sent(text, false);
    return hand_over(OutgoingMessage{std::move(text), {}, false, counted, nullptr, std::move(done)});
  }
  const OutgoingMessage* queued =
      enqueue(OutgoingMessage{std::move(text), {}, false, counted, nullptr, std::move(done)});
  if (queued) record_sent(queued->text, false);
}

void WsSession::hand_over(OutgoingMessage message) {
  if (handlers_.written_when_recorded) {
    outbound_->release(message.counted);
    if (message.done) message.done({});
    return;
  }
  if (enqueue_now()) {
    enqueue(std::move(message));
    return;
  }
  post(std::move(message));
}

bool WsSession::enqueue_now() {
  // Counted as posted either way (enqueue takes it back). Only on the
  // session's own strand, behind nothing posted before it, may a message
  // skip the post: its write then starts before its records are made.
  return posted_.fetch_add(1) == 0 && on_own_strand();
}

bool WsSession::on_own_strand() {
  const auto executor = stream_.get_executor();
  const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
  return strand != nullptr && strand->running_in_this_thread();
}

void WsSession::post(OutgoingMessage message) {
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), message = std::move(message)]() mutable {
               self->enqueue(std::move(message));
             });
}

void WsSession::record_sent(const std::string& frame, bool binary) {
  if (handlers_.on_send) handlers_.on_send(shared_from_this(), frame, binary);
}

void WsSession::close_for_overflow() {
  std::uint16_t none = 0;
  own_close_code_.compare_exchange_strong(none, 1008);
  accepting_.store(false);
  if (!overflow_logged_.exchange(true)) {
    log_line("write queue overflow (limit=" + std::to_string(outbound_->max_bytes()) +
             " bytes), closing 1008");
  }
  // The waiting messages go at once: a client that stopped reading would
  // otherwise hold them until the close deadline. On the strand, those
  // queued already go before a write's end can start the next.
  if (on_own_strand()) drop_waiting(end_cause());
  posted_.fetch_add(1);
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->posted_.fetch_sub(1);
    self->do_close(1008, "Write queue overflow");
    self->drop_waiting(self->end_cause());
  });
}

void WsSession::drop_waiting(const std::string& cause) {
  outbound_->drop_waiting();
  outgoing_.drop_waiting(cause);
}

void WsSession::drop_message(OutgoingMessage& message) {
  OutgoingQueue::drop(message, end_cause(), *outbound_);
}

const WsSession::OutgoingMessage* WsSession::enqueue(OutgoingMessage message) {
  posted_.fetch_sub(1);
  if (closing_) {
    drop_message(message);
    return nullptr;
  }
  const OutgoingMessage* queued = outgoing_.push(message);
  if (queued == nullptr) {
    log_line("write queue overflow (limit=" + std::to_string(write_queue_max_) +
             "), closing 1008");
    do_close(1008, "Write queue overflow");
    drop_message(message);
  }
  return queued;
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
  if (awaiting_drain_ && !finished_ && !discarding_ && !reading_) do_read();
  if (close_pending_ && opened_) send_close_frame();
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
  hooks.reading_held = [this] { return read_held_ || awaiting_turn_ || writing_spill_; };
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
  posted_.fetch_add(1);
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), code, reason]() mutable {
               self->posted_.fetch_sub(1);
               self->do_close(code, std::move(reason));
             });
}

void WsSession::close_when_answered(std::uint16_t code, const std::string& reason) {
  posted_.fetch_add(1);
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), code, reason]() mutable {
               self->posted_.fetch_sub(1);
               self->do_close_when_answered(code, std::move(reason));
             });
}

void WsSession::do_close_when_answered(std::uint16_t code, std::string reason) {
  if (finished_) return;
  // Nothing more is taken: a message half received goes unanswered, and
  // what comes is read only to find the peer's answer to the close (and,
  // where the stream can still be read, the small texts on_late_text takes).
  const bool mid_message = incoming_.active();
  if (!discarding_ && !closing_ && !answering_) {
    late_in_message_ = mid_message;
    reading_acks_ = reads_on_while_closing(code) && !outgoing_.raw();
  }
  discarding_ = true;
  message_timer_.cancel();
  drop_incoming();
  read_next();
  if (closing_ || answering_) return;
  answering_ = true;
  answer_close_code_ = code;
  answer_close_reason_ = std::move(reason);
  answer_timer_.expires_after(
      std::min<std::chrono::steady_clock::duration>(kAnswerDeadline, timers_.write_timeout));
  answer_timer_.async_wait(
      beast::bind_front_handler(&WsSession::on_answer_deadline, shared_from_this()));
  close_if_answered();
}

void WsSession::close_if_answered() {
  if (!answering_ || closing_ || finished_) return;
  // A message held or waiting for its turn was taken whole: its request is
  // yet to come.
  if (open_requests_ != 0 || read_held_ || awaiting_turn_) return;
  if (!outgoing_.empty()) return;
  do_close(answer_close_code_, answer_close_reason_);
}

void WsSession::on_answer_deadline(beast::error_code ec) {
  if (ec || finished_ || !answering_ || closing_) return;
  const std::size_t unstarted = outgoing_.waiting();
  const std::size_t cut = open_requests_ + ((read_held_ || awaiting_turn_) ? 1 : 0) + unstarted;
  log_line(kAnswerDeadlinesTopic, "answer deadline (limit=" +
           milliseconds_text(std::min<std::chrono::steady_clock::duration>(
               kAnswerDeadline, timers_.write_timeout)) +
           " ms): " + std::to_string(cut) + " replies cut, closing " +
           std::to_string(answer_close_code_));
  answers_cut_.store(true);
  do_close(answer_close_code_, answer_close_reason_);
  drop_waiting(end_cause());
}

void WsSession::do_close(std::uint16_t code, std::string reason) {
  if (closing_) return;
  closing_ = true;
  answering_ = false;
  answer_timer_.cancel();
  std::uint16_t none = 0;
  own_close_code_.compare_exchange_strong(none, code);
  accepting_.store(false);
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
  close_pending_ = true;
  if (opened_ && !outgoing_.writing()) send_close_frame();
}

void WsSession::send_close_frame() {
  close_pending_ = false;
  // A read dropping the rest of a refused message is inside the stream: the
  // stream's close would wait on it, behind a frame the peer may never end,
  // and neither would complete. The close goes out under the stream.
  if (discarding_ && reading_) outgoing_.go_raw();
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
  if (ec || finished_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

void WsSession::finish() {
  if (finished_) return;
  finished_ = true;
  closing_ = true;
  accepting_.store(false);
  liveness_.stop_pings();
  outgoing_.stop();
  // What the peer acknowledged before it went counts as delivered.
  outgoing_.settle();
  // A stream waiting for its next piece has no write under way to end it.
  if (outgoing_.waiting_for_piece()) outgoing_.drop_all(end_cause());
  drop_waiting(end_cause());
  // A write still under way goes on under its deadline: its message is
  // written whole or dropped, never left pending.
  if (!outgoing_.writing()) liveness_.stop_write_deadline();
  close_timer_.cancel();
  message_timer_.cancel();
  drain_timer_.cancel();
  answer_timer_.cancel();
  drop_incoming();
  if (handlers_.on_close) handlers_.on_close(shared_from_this());
}

std::string WsSession::end_cause() const {
  if (accepting()) return {};
  const std::uint16_t code = own_close_code_.load();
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
