#include "transport/outgoing_queue.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace qel::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// How soon written messages are looked at again for the peer's
// acknowledgement; a peer that took nothing since the last look is looked
// at half as often each time, down to once per kSlowestSettle.
constexpr auto kSettleInterval = std::chrono::milliseconds(5);
constexpr auto kSlowestSettle = std::chrono::milliseconds(80);

}  // namespace

OutgoingQueue::OutgoingQueue(Stream& stream, std::shared_ptr<OutboundAccount> outbound,
                             std::uint32_t max_messages, Events events)
    : stream_(stream),
      outbound_(std::move(outbound)),
      max_messages_(max_messages),
      events_(std::move(events)),
      settle_timer_(stream.get_executor()),
      settle_interval_(kSettleInterval) {}

OutgoingQueue::~OutgoingQueue() { drop_all({}); }

void OutgoingQueue::drop_all(const std::string& cause) {
  stopped_ = true;
  writing_ = false;
  drop_waiting(cause);
  settle_timer_.cancel();
  drop_unacknowledged(cause);
}

void OutgoingQueue::drop_unacknowledged(const std::string& cause) {
  while (!unacknowledged_.empty()) {
    SendDone done = std::move(unacknowledged_.front().done);
    unacknowledged_.pop_front();
    done(cause.empty() ? std::string("connection dropped") : cause);
  }
}

void OutgoingQueue::settle() { look(false); }

void OutgoingQueue::look(bool again) {
  if (unacknowledged_.empty()) return;
  const std::uint64_t delivered = events_.delivered ? events_.delivered() : ~std::uint64_t{0};
  settle_interval_ = !again || delivered > delivered_at_look_
                         ? kSettleInterval
                         : std::min<std::chrono::milliseconds>(settle_interval_ * 2, kSlowestSettle);
  delivered_at_look_ = delivered;
  while (!unacknowledged_.empty() && unacknowledged_.front().end <= delivered) {
    SendDone done = std::move(unacknowledged_.front().done);
    unacknowledged_.pop_front();
    done({});
  }
  if (unacknowledged_.empty()) return;
  if (!stopped_) return start_settle_timer();
  // The connection has ended: what the peer has not acknowledged by now, it
  // never took.
  drop_unacknowledged(events_.drop_cause ? events_.drop_cause() : std::string());
}

void OutgoingQueue::start_settle_timer() {
  if (settle_timer_running_) return;
  settle_timer_running_ = true;
  // Acknowledgements come without any event of ours: looked at again soon.
  settle_timer_.expires_after(settle_interval_);
  settle_timer_.async_wait([this, keep = events_.keep_alive()](beast::error_code ec) {
    settle_timer_running_ = false;
    if (!ec) look(true);
  });
}

void OutgoingQueue::drop(Message& message, const std::string& cause, OutboundAccount& outbound) {
  outbound.release(std::exchange(message.counted, 0));
  if (SendDone done = std::exchange(message.done, nullptr)) {
    done(cause.empty() ? std::string("connection dropped") : cause);
  }
}

const OutgoingQueue::Message* OutgoingQueue::push(Message& message) {
  if (queue_.size() >= max_messages_) return nullptr;
  queue_.push_back(std::move(message));
  // Its write starts at once when none is under way; no write completes
  // before this call returns.
  const Message* queued = &queue_.back();
  if (!writing_) do_send_next();
  return queued;
}

void OutgoingQueue::drop_waiting(const std::string& cause) {
  const std::size_t keep = writing_ ? 1 : 0;
  while (queue_.size() > keep) {
    // Taken out first: a done may queue again (a request's next reply).
    Message message = std::move(queue_.back());
    queue_.pop_back();
    drop(message, cause, *outbound_);
  }
  // A deque keeps its blocks; the queue of a flooded session may have grown
  // large.
  queue_.shrink_to_fit();
}

bool OutgoingQueue::waiting_for_piece() const {
  return writing_ && !queue_.empty() && queue_.front().stream &&
         !queue_.front().stream->write_pending;
}

void OutgoingQueue::do_send_next() {
  if (queue_.empty()) {
    writing_ = false;
    if (events_.on_idle) events_.on_idle();
    return;
  }
  if (!writing_ && events_.on_start) events_.on_start();
  writing_ = true;
  const Message& front = queue_.front();
  stream_.binary(front.binary);
  if (front.stream) return do_fill(front.stream);
  auto handler = [this, keep = events_.keep_alive()](beast::error_code ec, std::size_t = 0) {
    on_write(ec);
  };
  const asio::const_buffer payload =
      front.binary ? asio::buffer(front.bytes) : asio::buffer(front.text);
  if (frames_raw_) {
    return write_frame(
        front.binary ? ServerFrameHeader::Opcode::binary : ServerFrameHeader::Opcode::text, true,
        payload, std::move(handler));
  }
  write_was_raw_ = false;
  stream_.async_write(payload, std::move(handler));
}

void OutgoingQueue::on_write(beast::error_code ec) {
  if (ec) {
    // The stream failed while this write waited for its turn: nothing of it
    // went out, and it goes under the stream.
    if (ec == asio::error::operation_aborted && frames_raw_ && !write_was_raw_ && !stopped_) {
      return do_send_next();
    }
    writing_ = false;
    if (ec != asio::error::operation_aborted && events_.log) events_.log("write: " + ec.message());
    if (events_.on_failed) events_.on_failed(ec);
    // Ended before: what is left goes with the connection's cause.
    return drop_waiting(events_.drop_cause ? events_.drop_cause() : std::string());
  }
  complete_front();
  do_send_next();
}

void OutgoingQueue::complete_front() {
  Message message = std::move(queue_.front());
  queue_.pop_front();
  outbound_->release(message.counted);
  if (!message.done) return;
  const std::uint64_t end = events_.written ? events_.written() : 0;
  unacknowledged_.push_back({end, std::move(message.done)});
  // One look serves every message written before it: while one is due,
  // this message waits for it (a peer acknowledges in order), and a busy
  // connection asks the socket once per look, not once per message.
  if (settle_timer_running_ && !stopped_) return;
  settle();
}

void OutgoingQueue::do_fill(const std::shared_ptr<StreamWrite>& stream) {
  stream->filling = true;
  auto fill = [this, keep = events_.keep_alive(), stream] {
    OutgoingStream::Piece piece = OutgoingStream::Piece::failed;
    try {
      piece = stream->source.next(stream->ready);
    } catch (const std::exception& e) {
      if (events_.log) events_.log(std::string("reply stream: ") + e.what());
    }
    asio::post(stream_.get_executor(),
               [this, keep, stream, piece] { on_filled(stream, piece); });
  };
  if (stream->source.filler) return asio::post(stream->source.filler, std::move(fill));
  fill();
}

void OutgoingQueue::on_filled(const std::shared_ptr<StreamWrite>& stream,
                              OutgoingStream::Piece piece) {
  stream->filling = false;
  // Dropped meanwhile.
  if (stopped_ || queue_.empty() || queue_.front().stream != stream || !writing_) return;
  if (piece == OutgoingStream::Piece::failed) {
    if (events_.on_unproducible) events_.on_unproducible("reply could not be produced, closing");
    return;
  }
  stream->ready_full = true;
  stream->ready_last = piece == OutgoingStream::Piece::last;
  stream->produced_last = stream->ready_last;
  if (!stream->write_pending) {
    if (events_.on_piece_ready) events_.on_piece_ready();
    do_write_piece(stream);
  }
}

void OutgoingQueue::do_write_piece(const std::shared_ptr<StreamWrite>& stream) {
  std::swap(stream->ready, stream->writing);
  stream->ready_full = false;
  stream->write_pending = true;
  stream->writing_last = stream->ready_last;
  send_piece(stream);
  // The next piece is made while this one goes out.
  if (!stream->produced_last && !stream->filling) do_fill(stream);
}

void OutgoingQueue::send_piece(const std::shared_ptr<StreamWrite>& stream) {
  auto handler = [this, keep = events_.keep_alive(), stream](beast::error_code ec,
                                                             std::size_t = 0) {
    on_piece_written(stream, ec);
  };
  if (frames_raw_) {
    return write_frame(stream->started ? ServerFrameHeader::Opcode::continuation
                                       : ServerFrameHeader::Opcode::text,
                       stream->writing_last, asio::buffer(stream->writing), std::move(handler));
  }
  write_was_raw_ = false;
  stream_.async_write_some(stream->writing_last, asio::buffer(stream->writing),
                           std::move(handler));
}

void OutgoingQueue::on_piece_written(const std::shared_ptr<StreamWrite>& stream,
                                     beast::error_code ec) {
  // As on_write: a piece the failed stream gave up goes under it.
  if (ec == asio::error::operation_aborted && frames_raw_ && !write_was_raw_ && !stopped_) {
    return send_piece(stream);
  }
  stream->write_pending = false;
  if (!ec) stream->started = true;
  if (ec || stream->writing_last) return on_write(ec);
  if (stream->ready_full) do_write_piece(stream);
}

void OutgoingQueue::write_frame(ServerFrameHeader::Opcode opcode, bool fin,
                                asio::const_buffer payload,
                                std::function<void(beast::error_code)> handler) {
  raw_header_ = ServerFrameHeader(opcode, fin, payload.size());
  write_was_raw_ = true;
  asio::async_write(beast::get_lowest_layer(stream_),
                    std::array<asio::const_buffer, 2>{raw_header_.buffer(), payload},
                    [handler = std::move(handler)](beast::error_code ec, std::size_t) {
                      handler(ec);
                    });
}

void OutgoingQueue::write_raw_close(std::string payload,
                                    std::function<void(beast::error_code)> handler) {
  raw_close_payload_ = std::move(payload);
  write_frame(ServerFrameHeader::Opcode::close, true, asio::buffer(raw_close_payload_),
              std::move(handler));
}

}  // namespace qel::transport
