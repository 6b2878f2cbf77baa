#include "transport/ws_session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <random>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "protocol/huge_pages.h"
#include "telemetry/log_line.h"
#include "transport/write_progress_policy.h"

namespace qel::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr char kServerHeader[] = "QEL-Storage/0.1.0";
constexpr std::size_t kMaxCloseReason = 123;
// Bulk chunk frames go out as one frame each from a buffer of this size.
constexpr std::size_t kWriteBufferBytes = 1 << 20;
// How soon a session that found no room for its message asks again.
constexpr auto kRoomRetry = std::chrono::milliseconds(20);
// A reply that went nowhere for this long waits on a peer that does not
// take it.
constexpr auto kReplyUntakenAfter = std::chrono::seconds(1);
// How long a connection that gave way is drained while its peer sends
// nothing: a peer in the middle of a frame answers the close only once the
// frame ends.
constexpr auto kDrainIdle = std::chrono::seconds(2);
// The least a message's memory grows by as its bytes come.
constexpr std::uint64_t kGrowthBytes = 64 * 1024;
// The most it grows by at once: each step's fresh pages are touched on the
// strand (a fault each), so a large message's steps stay short.
constexpr std::uint64_t kGrowthStepMax = 1024 * 1024;

std::string next_session_id() {
  thread_local std::mt19937_64 generator(static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  char text[16];
  auto [end, ec] = std::to_chars(text, text + sizeof(text), generator(), 16);
  (void)ec;
  return std::string(text, end);
}

std::string milliseconds_text(std::chrono::steady_clock::duration duration) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Makes `bytes` `size` long. Past its capacity it moves to memory reaching
// `reach` (or twice as large, if more), reserved and not written: only the
// bytes up to `size` are touched, so the pages past them cost nothing until
// bytes come.
template <typename Bytes>
std::uint8_t* grow(Bytes& bytes, std::size_t size, std::size_t reach) {
  if (size > bytes.capacity()) bytes.reserve(std::max({size, reach, 2 * bytes.capacity()}));
  if (size > bytes.size()) bytes.resize(size);
  return reinterpret_cast<std::uint8_t*>(bytes.data());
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
      message_timer_(stream_.get_executor()),
      room_timer_(stream_.get_executor()),
      ping_timer_(stream_.get_executor()),
      write_timer_(stream_.get_executor()),
      close_timer_(stream_.get_executor()) {
  if (connection_counter_) connection_counter_->fetch_add(1);
  pace_.restart(std::chrono::steady_clock::now());
}

WsSession::~WsSession() {
  for (const OutgoingMessage& message : write_queue_) outbound_->release(message.counted);
  give_room_back();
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
  // The stream calls it only inside this session's reads.
  stream_.control_callback(
      [this](websocket::frame_type kind, beast::string_view) { on_control_frame(kind); });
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
  // A new message: its first bytes tell its kind and its first frame's
  // length. No room is granted yet, so nothing is read ahead. Until they
  // come the sender owes nothing, and the last message's clock is done with.
  stream_.next_layer().limit_read_ahead(0);
  pace_.restart(std::chrono::steady_clock::now());
  reading_ = true;
  stream_.async_read_some(asio::buffer(probe_), beast::bind_front_handler(
                                                    &WsSession::on_read, shared_from_this()));
}

void WsSession::on_read(beast::error_code ec, std::size_t bytes) {
  reading_ = false;
  if (finished_) return drop_incoming();
  if (ec) {
    if (!is_quiet_read_end(ec)) log_line("read: " + ec.message());
    return finish();
  }
  // Bytes from the peer answer a ping as well as a pong does: a peer in the
  // middle of a long frame cannot send its pong before the frame ends.
  if (awaiting_pong_ && bytes != 0) {
    awaiting_pong_ = false;
    start_ping_timer();
  }
  if (bytes != 0) note_peer_bytes(bytes);
  if (discarding_) {
    drop_incoming();
    return do_discard();
  }
  take_read(bytes);
  if (!stream_.is_message_done()) return do_read_rest();
  // Whole: whatever the node does with it from here is the node's wait.
  pace_.complete(std::chrono::steady_clock::now());
  if (!run_callback([this] { deliver_message(); })) return;
  // A held message's release reads on.
  if (!read_held_) do_read();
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

void WsSession::take_read(std::size_t bytes) {
  if (in_message_) {
    incoming_filled_ += bytes;
    return;
  }
  in_message_ = true;
  incoming_binary_ = !stream_.got_text();
  incoming_filled_ = bytes;
  if (incoming_binary_) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(probe_.data());
    incoming_bytes_.assign(begin, begin + bytes);
  } else {
    incoming_text_.assign(probe_.data(), bytes);
  }
  if (!stream_.is_message_done()) start_message_deadline();
}

void WsSession::do_read_rest() {
  // The rest of the current frame, as its header declared it; at the end of
  // a frame, one byte of the next (whose header then tells its length).
  const std::uint64_t needed = incoming_filled_ + stream_.read_size_hint(1);
  if (incoming_filled_ >= incoming_room_) {
    if (!take_room(needed)) {
      // Unread, the rest stays with the sender (TCP flow control). The wait
      // is the node's only while the sender's bytes wait on it and it takes
      // its replies: one that has nothing more to send, or leaves a reply
      // unread, waits on itself.
      beast::error_code ec;
      const auto now = std::chrono::steady_clock::now();
      auto& tcp = beast::get_lowest_layer(stream_);
      const bool reply_untaken =
          writing_ && now - tcp.rate_policy().last_progress() >= kReplyUntakenAfter;
      if (stream_.next_layer().available(ec) > 0 && !ec && !reply_untaken) {
        pace_.hold(now);
      } else {
        pace_.release(now);
      }
      waiting_for_room_ = true;
      room_timer_.expires_after(kRoomRetry);
      room_timer_.async_wait(
          beast::bind_front_handler(&WsSession::on_room_retry, shared_from_this()));
      return;
    }
    if (std::exchange(waiting_for_room_, false)) pace_.release(std::chrono::steady_clock::now());
  }
  // Memory follows the bytes: at most twice what has come, within the room.
  const std::uint64_t upto =
      std::min({needed, incoming_room_,
                incoming_filled_ + std::clamp(incoming_filled_, kGrowthBytes, kGrowthStepMax)});
  // A large message's memory is reserved for the largest at once: moving
  // its bytes to larger memory would touch as many fresh pages on the
  // strand, while pages reserved cost nothing until bytes come.
  const std::uint64_t reach = incoming_filled_ >= kGrowthStepMax ? kMaxMessageBytes : needed;
  std::uint8_t* data = incoming_binary_ ? grow(incoming_bytes_, upto, reach)
                                        : grow(incoming_text_, upto, reach);
  advise_huge_pages_in_room(data);
  // What is read ahead stays within the room: every byte held is counted.
  // Past a frame that does not end the message, the next frame's header
  // comes in the same read, into the stream's own fixed slot.
  const std::uint64_t counted = std::min<std::uint64_t>(incoming_room_ - incoming_filled_,
                                                        CoalescedReadStream::kReadBytes);
  stream_.next_layer().limit_read_ahead(static_cast<std::size_t>(
      frame_ends_message() ? counted : counted + CoalescedReadStream::kFrameHeaderMax));
  reading_ = true;
  stream_.async_read_some(
      asio::buffer(data + incoming_filled_, upto - incoming_filled_),
      beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
}

void WsSession::advise_huge_pages_in_room(std::uint8_t* data) {
  // Only as far as the room: a huge page past it would be resident memory
  // that no budget counts. Memory that served an earlier large buffer keeps
  // that buffer's advice, so the bytes' last huge page may still reach past.
  const std::size_t capacity =
      incoming_binary_ ? incoming_bytes_.capacity() : incoming_text_.capacity();
  const std::uint64_t within = std::min<std::uint64_t>(incoming_room_, capacity);
  if (data == advised_data_ && within <= advised_upto_) return;
  protocol::advise_huge_pages(data, within);
  advised_data_ = data;
  advised_upto_ = within;
}

bool WsSession::take_room(std::uint64_t needed) {
  if (!handlers_.take_room) {
    // Nothing is counted: room for any message.
    incoming_room_ = std::numeric_limits<std::uint64_t>::max();
    return true;
  }
  RoomAsk ask;
  ask.head = incoming_binary_ ? incoming_bytes_.data()
                              : reinterpret_cast<const std::uint8_t*>(incoming_text_.data());
  ask.head_size = std::min(incoming_filled_, kProbeBytes);
  ask.binary = incoming_binary_;
  ask.message = message_count_;
  ask.filled = incoming_filled_;
  ask.needed = needed;
  ask.final_frame = frame_ends_message();
  ask.deadline = message_timer_.expiry();
  const RoomGrant grant = handlers_.take_room(ask);
  if (grant.room <= incoming_filled_) return false;
  incoming_room_ = grant.room;
  return true;
}

void WsSession::on_room_retry(beast::error_code ec) {
  // A wake may have found room first: its read is under way.
  if (ec || !still_waits_for_room()) return;
  if (closing_) {
    // No read is pending to see the close through, and the message would
    // only be thrown away.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    return finish();
  }
  do_read_rest();
}

bool WsSession::frame_ends_message() {
  // A frame that does not end its message reads as longer than any message.
  constexpr std::size_t kPastLargest = kMaxMessageBytes + 1;
  return stream_.read_size_hint(kPastLargest) != kPastLargest;
}

bool WsSession::still_waits_for_room() const {
  return waiting_for_room_ && !finished_ && !discarding_;
}

void WsSession::wake_for_room() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->do_wake_for_room(); });
}

void WsSession::do_wake_for_room() {
  // A closing session leaves its wait to the retry, which sees the close
  // through.
  if (!still_waits_for_room() || closing_) return;
  // The retry pending stays armed: it finds the wait over, or a new one.
  do_read_rest();
}

void WsSession::give_way(std::uint64_t message, const std::string& why) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), message, why] {
    self->do_give_way(message, why);
  });
}

void WsSession::do_give_way(std::uint64_t message, const std::string& why) {
  if (finished_ || discarding_ || !in_message_ || message != message_count_) return;
  log_line(why + ", closing 1013");
  discarding_ = true;
  in_message_ = false;
  message_timer_.cancel();
  room_timer_.cancel();
  const bool waited = waiting_for_room_;
  drop_incoming();
  do_close(static_cast<std::uint16_t>(websocket::close_code::try_again_later),
           "Try again later");
  start_drain_timer();
  // A session waiting for room has no read to carry on from.
  if (waited) do_discard();
}

void WsSession::start_drain_timer() {
  drained_at_timer_ = beast::get_lowest_layer(stream_).rate_policy().read();
  room_timer_.expires_after(kDrainIdle);
  room_timer_.async_wait(beast::bind_front_handler(&WsSession::on_drain_idle, shared_from_this()));
}

void WsSession::on_drain_idle(beast::error_code ec) {
  if (ec || finished_) return;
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
  stream_.async_read_some(asio::buffer(probe_), beast::bind_front_handler(
                                                    &WsSession::on_discard, shared_from_this()));
}

void WsSession::on_discard(beast::error_code ec, std::size_t) {
  reading_ = false;
  if (ec || finished_) return finish();
  do_discard();
}

void WsSession::note_peer_bytes(std::size_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (!in_message_) pace_.restart(now);
  pace_.brought(bytes, now);
}

SenderPace::Reading WsSession::pace(std::chrono::steady_clock::time_point now) const {
  return pace_.read(now);
}

void WsSession::start_message_deadline() {
  ++message_count_;
  message_timer_.expires_after(timers_.message_timeout);
  message_timer_.async_wait(beast::bind_front_handler(&WsSession::on_message_deadline,
                                                      shared_from_this(), message_count_));
}

void WsSession::on_message_deadline(std::uint64_t message, beast::error_code ec) {
  if (ec || finished_ || !in_message_ || message != message_count_) return;
  drop_connection("message timeout (limit=" + milliseconds_text(timers_.message_timeout) +
                  " ms), closing");
}

void WsSession::drop_connection(const std::string& why) {
  log_line(why);
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
  // A pending read or write ends the session when it fails; a session
  // waiting for room has neither to notice.
  if (waiting_for_room_) finish();
}

void WsSession::deliver_message() {
  auto self = shared_from_this();
  in_message_ = false;
  message_timer_.cancel();
  const std::size_t size = std::exchange(incoming_filled_, 0);
  advised_data_ = nullptr;
  // The message leaves in its own memory; the next one starts from the probe.
  // Its room covers it, its parse and what is decoded from it until the
  // handler returns, holding on the budgets what it keeps (a request's body).
  if (incoming_binary_) {
    incoming_bytes_.resize(size);
    std::vector<std::uint8_t> bytes = std::exchange(incoming_bytes_, {});
    if (handlers_.on_binary) handlers_.on_binary(self, std::move(bytes));
  } else {
    incoming_text_.resize(size);
    std::string text = std::exchange(incoming_text_, {});
    if (handlers_.on_text) handlers_.on_text(self, std::move(text));
  }
  if (!read_held_) give_room_back();
}

std::shared_ptr<void> WsSession::hold_reading() {
  // Released from any thread; the session goes on on its strand.
  struct Hold {
    Pointer session;
    ~Hold() {
      auto strand = session->stream_.get_executor();
      asio::post(strand, [session = std::move(session)] { session->on_reading_released(); });
    }
  };
  read_held_ = true;
  auto hold = std::make_shared<Hold>();
  hold->session = shared_from_this();
  return hold;
}

void WsSession::on_reading_released() {
  read_held_ = false;
  give_room_back();
  if (finished_) return;
  // The next message's pace starts with its first bytes.
  do_read();
}

void WsSession::give_room_back() {
  // Also a place in line for room, held without any room yet.
  if (handlers_.give_room && (incoming_room_ != 0 || waiting_for_room_)) handlers_.give_room();
  incoming_room_ = 0;
}

void WsSession::drop_incoming() {
  // A held message keeps its room until its hold is gone.
  if (!read_held_) give_room_back();
  in_message_ = false;
  waiting_for_room_ = false;
  incoming_filled_ = 0;
  if (reading_) return;
  incoming_text_ = std::string();
  incoming_bytes_ = std::vector<std::uint8_t>();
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
  if (!writing_) start_write_deadline();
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

void WsSession::start_write_deadline() {
  // The time the stream was idle is no peer's fault.
  beast::get_lowest_layer(stream_).rate_policy().restart(std::chrono::steady_clock::now());
  if (!write_timer_running_) {
    arm_write_deadline(std::chrono::steady_clock::now() + timers_.write_timeout);
  }
}

void WsSession::arm_write_deadline(std::chrono::steady_clock::time_point at) {
  write_timer_running_ = true;
  write_timer_.expires_at(at);
  write_timer_.async_wait(
      beast::bind_front_handler(&WsSession::on_write_deadline, shared_from_this()));
}

void WsSession::on_write_deadline(beast::error_code ec) {
  write_timer_running_ = false;
  if (ec || finished_ || !writing_) return;
  auto& progress = beast::get_lowest_layer(stream_).rate_policy();
  // A peer we do not read from may be stuck sending to us, unable to read
  // meanwhile: no verdict on it (the message deadline still runs).
  if (waiting_for_room_ || read_held_) progress.restart(std::chrono::steady_clock::now());
  // A reply drained slowly is fine: the deadline runs from the last bytes
  // that went into the socket, not from the start of the message.
  const auto deadline = progress.last_progress() + timers_.write_timeout;
  if (deadline > std::chrono::steady_clock::now()) return arm_write_deadline(deadline);
  drop_connection("write timeout (limit=" + milliseconds_text(timers_.write_timeout) +
                  " ms), closing");
}

void WsSession::start_ping_timer() {
  ping_timer_.expires_after(timers_.ping_interval);
  ping_timer_.async_wait(beast::bind_front_handler(&WsSession::on_ping_timer,
                                                   shared_from_this()));
}

void WsSession::on_ping_timer(beast::error_code ec) {
  if (ec || closing_) return;
  // The deadline runs from now even when the ping waits behind a reply the
  // peer does not take: such a peer must not escape it.
  awaiting_pong_ = true;
  start_pong_deadline();
  // One ping at a time: an earlier one may still wait behind a reply.
  if (ping_in_flight_) return;
  ping_in_flight_ = true;
  stream_.async_ping({}, beast::bind_front_handler(&WsSession::on_ping,
                                                   shared_from_this()));
}

void WsSession::on_ping(beast::error_code) {
  // A failed ping needs nothing here: the read notices the end.
  ping_in_flight_ = false;
}

void WsSession::start_pong_deadline() {
  delivered_at_pong_clock_ = delivered_bytes();
  ping_timer_.expires_after(timers_.pong_timeout);
  ping_timer_.async_wait(
      beast::bind_front_handler(&WsSession::on_pong_deadline, shared_from_this()));
}

void WsSession::on_control_frame(websocket::frame_type kind) {
  if (kind != websocket::frame_type::pong || !awaiting_pong_ || closing_) return;
  awaiting_pong_ = false;
  start_ping_timer();
}

void WsSession::on_pong_deadline(beast::error_code ec) {
  if (ec || closing_ || !awaiting_pong_) return;
  // While the session holds its reading back for room, an answer could not
  // have been read: no verdict on the peer (the message deadline still runs).
  if (waiting_for_room_ || read_held_) {
    awaiting_pong_ = false;
    return start_ping_timer();
  }
  // A peer that keeps taking bytes reads: its answer may wait behind replies
  // it has not reached yet (the write deadline watches those replies).
  if (delivered_bytes() > delivered_at_pong_clock_) return start_pong_deadline();
  awaiting_pong_ = false;
  drop_connection("pong timeout (limit=" + milliseconds_text(timers_.pong_timeout) +
                  " ms), closing");
}

std::uint64_t WsSession::delivered_bytes() {
  auto& socket = beast::get_lowest_layer(stream_).socket();
  const std::uint64_t written = beast::get_lowest_layer(stream_).rate_policy().written();
  int unacknowledged = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0) return 0;
  return written - std::min<std::uint64_t>(written, static_cast<std::uint64_t>(unacknowledged));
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
  write_timer_.cancel();
  close_timer_.cancel();
  message_timer_.cancel();
  room_timer_.cancel();
  drop_waiting();
  drop_incoming();
  if (handlers_.on_close) handlers_.on_close(shared_from_this());
}

void WsSession::log_line(const std::string& text) const {
  telemetry::write_stderr_line("ws_session[" + id_ + "]: " + text);
}

}  // namespace qel::transport
