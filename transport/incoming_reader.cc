#include "transport/incoming_reader.h"

#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "transport/milliseconds_text.h"
#include "transport/release_on_strand.h"

namespace qel::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// How long a connection that refused a message is drained while its peer sends
// nothing: a peer in the middle of a frame answers the close only once the
// frame ends.
constexpr auto kDrainIdle = std::chrono::seconds(2);

}  // namespace

IncomingReader::IncomingReader(Stream& stream,
                               std::chrono::steady_clock::duration message_timeout, Hooks hooks)
    : stream_(stream),
      message_timeout_(message_timeout),
      hooks_(std::move(hooks)),
      message_timer_(stream.get_executor()),
      drain_timer_(stream.get_executor()) {}

template <typename Handler>
auto IncomingReader::bind(Handler handler) {
  return [this, handler, keep = hooks_.keep_alive()](auto... args) {
    (this->*handler)(args...);
  };
}

bool IncomingReader::reads_on_while_closing(std::uint16_t code) {
  switch (static_cast<websocket::close_code>(code)) {
    case websocket::close_code::try_again_later:
    case websocket::close_code::too_big:
    case websocket::close_code::going_away:
      return true;
    default:
      return false;
  }
}

void IncomingReader::set_space(IncomingMessage::Space space) {
  spill_writer_ = space.writer;
  incoming_.set_space(std::move(space),
                      [this, weak = std::weak_ptr<void>(hooks_.keep_alive())](
                          std::uint64_t message, const std::string& why) {
                        if (const auto session = weak.lock()) give_way(message, why);
                      });
}

void IncomingReader::start() { do_read(); }

void IncomingReader::stop() {
  stopped_ = true;
  message_timer_.cancel();
  drain_timer_.cancel();
  drop_incoming();
}

void IncomingReader::do_read() {
  // Replies wait while the node's memory for them is past its budget: this
  // client's next request waits until they have gone.
  if (hooks_.replies_in_the_way()) {
    awaiting_drain_ = true;
    return;
  }
  awaiting_drain_ = false;
  // A new message: its first bytes tell its kind and its first frame's
  // length. Nothing is read ahead of them.
  stream_.next_layer().limit_read_ahead(0);
  reading_ = true;
  stream_.async_read_some(asio::buffer(probe_), bind(&IncomingReader::on_read));
}

void IncomingReader::on_replies_gone() {
  if (awaiting_drain_ && !stopped_ && !discarding_ && !reading_) do_read();
}

void IncomingReader::on_read(beast::error_code ec, std::size_t bytes) {
  reading_ = false;
  if (stopped_) return drop_incoming();
  if (ec) return hooks_.read_failed(ec, false);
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

void IncomingReader::read_on() {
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
  if (!hooks_.run_callback([this] { deliver_message(); })) return;
  // A held message's release reads on, and a message from disk's turn.
  if (!read_held_ && !awaiting_turn_ && !discarding_) do_read();
}

void IncomingReader::discard_after_failure() {
  drop_incoming();
  // What the peer sends meanwhile is dropped until it answers the close; a
  // held session starts dropping once its hold is gone.
  if (std::exchange(discarding_, true) || reading_ || read_held_) return;
  do_discard();
}

void IncomingReader::do_read_rest() {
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
                          bind(&IncomingReader::on_read));
}

void IncomingReader::write_spill(IncomingMessage::SpillWrite write) {
  writing_spill_ = true;
  auto written = [this, keep = hooks_.keep_alive()](std::string refusal) {
    asio::post(stream_.get_executor(), [this, keep, refusal = std::move(refusal)] {
      on_spill_written(refusal);
    });
  };
  if (!spill_writer_) return written(write());
  asio::post(spill_writer_, [write = std::move(write), written = std::move(written)] {
    written(write());
  });
}

void IncomingReader::on_spill_written(const std::string& refusal) {
  writing_spill_ = false;
  // Refused or ended meanwhile: the write owned what it wrote.
  if (stopped_ || discarding_) return;
  if (!refusal.empty()) return refuse_message(refusal);
  incoming_.spill_written();
  read_on();
}

bool IncomingReader::frame_ends_message() {
  // A frame that does not end its message reads as longer than any message.
  constexpr std::size_t kPastLargest = kMaxMessageBytes + 1;
  return stream_.read_size_hint(kPastLargest) != kPastLargest;
}

void IncomingReader::give_way(std::uint64_t message, const std::string& why) {
  asio::post(stream_.get_executor(), [this, keep = hooks_.keep_alive(), message, why] {
    do_give_way(message, why);
  });
}

void IncomingReader::do_give_way(std::uint64_t message, const std::string& why) {
  if (stopped_ || discarding_ || !incoming_.active() || message != message_count_) return;
  refuse_message(why);
}

void IncomingReader::refuse_message(const std::string& why) {
  hooks_.log("message gives way: " + why + " (received=" + std::to_string(incoming_.size()) +
             (incoming_.spilled() ? " bytes, spilled" : " bytes") + "), closing 1013");
  // The messages before it were taken: their replies go out before the close.
  hooks_.close_when_answered(static_cast<std::uint16_t>(websocket::close_code::try_again_later),
                             "Try again later: " + why);
  start_drain_timer();
}

void IncomingReader::refuse_too_big() {
  hooks_.log("message too big (limit=" + std::to_string(kMaxMessageBytes) +
             " bytes, received=" + std::to_string(incoming_.size()) + " bytes), closing 1009");
  // As the node's other closes: the messages before it were taken, and
  // their replies go out first.
  hooks_.close_when_answered(static_cast<std::uint16_t>(websocket::close_code::too_big),
                             "Message too big");
  start_drain_timer();
}

void IncomingReader::start_drain_timer() {
  drained_at_timer_ = beast::get_lowest_layer(stream_).rate_policy().read();
  drain_timer_.expires_after(kDrainIdle);
  drain_timer_.async_wait(bind(&IncomingReader::on_drain_idle));
}

void IncomingReader::on_drain_idle(beast::error_code ec) {
  if (ec || stopped_) return;
  // The close frame has yet to follow the replies.
  if (hooks_.close_waits()) return start_drain_timer();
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

void IncomingReader::do_discard() {
  // Thrown away as it comes: reading ahead holds nothing for long.
  stream_.next_layer().limit_read_ahead(CoalescedReadStream::kReadBytes);
  reading_ = true;
  // The stream has failed: its bytes are read under it.
  if (hooks_.stream_failed()) {
    return stream_.next_layer().async_read_some(asio::buffer(probe_),
                                                bind(&IncomingReader::on_discard));
  }
  stream_.async_read_some(asio::buffer(probe_), bind(&IncomingReader::on_discard));
}

void IncomingReader::on_discard(beast::error_code ec, std::size_t bytes) {
  reading_ = false;
  if (stopped_) return;
  if (ec) return hooks_.read_failed(ec, true);
  take_late(!late_in_message_, bytes);
  do_discard();
}

void IncomingReader::take_late(bool starts, std::size_t bytes) {
  if (!reading_acks_ || hooks_.stream_failed()) return;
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
  if (late_in_message_ || !late_text_whole_ || !hooks_.takes_late_text()) return;
  std::string text = std::exchange(late_text_, {});
  late_text_whole_ = false;
  hooks_.run_callback([&] { hooks_.late_text(std::move(text)); });
}

void IncomingReader::stop_taking(std::uint16_t code, bool first_close) {
  if (first_close && !discarding_) {
    late_in_message_ = incoming_.active();
    reading_acks_ = reads_on_while_closing(code) && !hooks_.stream_failed();
  }
  discarding_ = true;
  message_timer_.cancel();
  drop_incoming();
  read_next();
}

void IncomingReader::start_message_deadline() {
  message_timer_.expires_after(message_timeout_);
  message_timer_.async_wait(
      [this, keep = hooks_.keep_alive(), message = message_count_](beast::error_code ec) {
        on_message_deadline(message, ec);
      });
}

void IncomingReader::on_message_deadline(std::uint64_t message, beast::error_code ec) {
  if (ec || stopped_ || message != message_count_) return;
  if (awaiting_turn_) {
    // Its turn may have come meanwhile: then it goes on.
    if (!incoming_.leave_line()) return;
    awaiting_turn_ = false;
    return refuse_message("no turn in memory within " + milliseconds_text(message_timeout_) +
                          " ms");
  }
  if (!incoming_.active()) return;
  hooks_.drop("message timeout (limit=" + milliseconds_text(message_timeout_) +
              " ms), closing");
}

void IncomingReader::deliver_message() {
  message_timer_.cancel();
  if (incoming_.spilled()) return deliver_spilled();
  // The message leaves in its own memory; the next one starts from the probe.
  // Its room covers it, its parse and what is decoded from it until the
  // handler returns, holding on the budgets what it keeps (a request's body).
  if (incoming_.binary()) {
    hooks_.on_binary(incoming_.take_bytes());
  } else {
    hooks_.on_text(incoming_.take_text());
  }
  if (!read_held_) incoming_.give_back_room();
}

void IncomingReader::deliver_spilled() {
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
  const bool waits = incoming_.take_turn(
      size, [this, keep = hooks_.keep_alive(),
             message = std::make_shared<SpilledMessage>(std::move(*message))](
                std::unique_ptr<MemoryRoom::Turn> turn) {
        asio::post(stream_.get_executor(),
                   [this, keep, message,
                    turn = std::shared_ptr<MemoryRoom::Turn>(std::move(turn))]() mutable {
                     on_turn(std::move(*message), std::move(turn));
                   });
      });
  if (waits) start_message_deadline();
}

void IncomingReader::on_turn(SpilledMessage message, std::shared_ptr<MemoryRoom::Turn> turn) {
  awaiting_turn_ = false;
  message_timer_.cancel();
  // Gone meanwhile: the turn goes back with the message.
  if (stopped_) return;
  incoming_.keep_turn(std::move(turn));
  if (!hooks_.run_callback([&] { hand_on_spilled(std::move(message)); })) return;
  read_next();
  hooks_.on_message_done();
}

void IncomingReader::hand_on_spilled(SpilledMessage message) {
  hooks_.on_spilled(std::move(message));
  if (!read_held_) incoming_.give_back_room();
}

std::shared_ptr<void> IncomingReader::hold_reading() {
  read_held_ = true;
  return release_on_strand(stream_.get_executor(), hooks_.keep_alive(), this,
                           &IncomingReader::on_reading_released);
}

void IncomingReader::on_reading_released() {
  read_held_ = false;
  incoming_.give_back_room();
  read_next();
  hooks_.on_message_done();
}

void IncomingReader::read_next() {
  if (stopped_ || reading_ || read_held_ || awaiting_turn_) return;
  if (discarding_) return do_discard();
  do_read();
}

void IncomingReader::drop_incoming() {
  // A held message keeps its room until its hold is gone.
  incoming_.drop(read_held_, reading_);
}

}  // namespace qel::transport
