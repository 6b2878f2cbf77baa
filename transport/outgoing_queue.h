#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/coalesced_read_stream.h"
#include "transport/outbound_account.h"
#include "transport/outgoing_stream.h"
#include "transport/server_frame_header.h"

namespace qel::transport {

// What becomes of one message handed to a connection: called exactly once,
// with "" once the peer has acknowledged its last byte, else with why it was
// dropped ("client closed", "answer deadline", "stopping", "closed <code>",
// "connection dropped"). On the connection's strand, or on the sending
// thread for a message dropped as it is handed over.
using SendDone = std::function<void(const std::string& dropped)>;

// The sending side of one WebSocket connection: a bounded queue of outgoing
// messages written one at a time (a streamed one a piece at a time, each
// piece made on its filler while the one before it is written), through
// the WebSocket stream or, once that has failed with its close held back,
// as frames straight on the socket. Each message carries its SendDone.
//
// Threads: every call on the connection's strand. Lifetime: owned by its
// session; handlers keep the session alive through Events::keep_alive.
class OutgoingQueue {
 public:
  using Stream = boost::beast::websocket::stream<CoalescedReadStream>;

  // A text produced as it is written (see OutgoingStream). Touched on the
  // strand only; the piece being filled only by the filler's call, which
  // the strand does not touch until its completion is posted.
  struct StreamWrite {
    OutgoingStream source;
    std::string ready;    // the next piece, once filled
    std::string writing;  // the piece being written
    bool filling = false;
    bool ready_full = false;  // `ready` holds a piece not written yet
    bool ready_last = false;
    bool produced_last = false;
    bool write_pending = false;
    bool writing_last = false;
    bool started = false;  // a piece went out: the next is a continuation frame
  };

  struct Message {
    std::string text;
    std::vector<std::uint8_t> bytes;
    bool binary = false;
    std::uint64_t counted = 0;  // bytes on the outbound account
    std::shared_ptr<StreamWrite> stream;  // a text produced as it is written
    SendDone done;  // may be empty
  };

  // What the queue tells its session; every hook is called on the strand.
  struct Events {
    // A pointer that keeps the session (and so this queue) alive, bound into
    // every handler.
    std::function<std::shared_ptr<void>()> keep_alive;
    // A write starts on a queue that was idle.
    std::function<void()> on_start;
    // The queue has emptied.
    std::function<void()> on_idle;
    // A write failed: the connection is done.
    std::function<void(const boost::beast::error_code&)> on_failed;
    // A streamed message could not be produced: the connection is dropped.
    std::function<void(const std::string& why)> on_unproducible;
    // A piece of a streamed message is ready after the node made the peer
    // wait for it: its wait is not the peer's.
    std::function<void()> on_piece_ready;
    std::function<void(const std::string& line)> log;
    // Why the connection takes no more messages, for those a failed write
    // leaves behind.
    std::function<std::string()> drop_cause;
    // Bytes written into the socket so far, and of those the ones the peer
    // has acknowledged.
    std::function<std::uint64_t()> written;
    std::function<std::uint64_t()> delivered;
  };

  OutgoingQueue(Stream& stream, std::shared_ptr<OutboundAccount> outbound,
                std::uint32_t max_messages, Events events);
  // What is still queued is dropped ("connection dropped").
  ~OutgoingQueue();
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Queues `message` and starts its write when none is under way; the
  // message in the queue, valid until the caller's handler returns. Null
  // when the queue holds max_messages already: `message` is left to its
  // caller to drop.
  const Message* push(Message& message);

  // Drops the messages not started (all but the one being written) with
  // `cause`.
  void drop_waiting(const std::string& cause);
  // Stops, and drops every message, the one being written included, and
  // those written that the peer has not acknowledged.
  void drop_all(const std::string& cause);
  // Says "" to the messages written whose bytes the peer has acknowledged
  // (one look at the socket); once stopped, drops the others, else looks
  // again a little later while any wait (one timer for the whole queue).
  void settle();

  // Gives `message` up: its bytes leave the account and its done hears
  // `cause` ("connection dropped" when empty). Any thread.
  static void drop(Message& message, const std::string& cause, OutboundAccount& outbound);

  // The stream failed with its close held back: every frame from now on is
  // written straight on the socket. A write of the stream's that was waiting
  // fails without a byte written, and goes out that way instead.
  void go_raw() { frames_raw_ = true; }
  bool raw() const { return frames_raw_; }
  // The connection has ended: no write starts again, a streamed message's
  // next piece is not written, and a message written from now on is
  // dropped unless the peer has acknowledged it when it is looked at.
  void stop() { stopped_ = true; }
  // Writes a close frame straight on the socket (after go_raw, with no
  // write under way); `handler` gets the write's end.
  void write_raw_close(std::string payload,
                       std::function<void(boost::beast::error_code)> handler);

  bool writing() const { return writing_; }
  bool empty() const { return queue_.empty(); }
  // Messages not started yet.
  std::size_t waiting() const { return queue_.size() - (writing_ ? 1 : 0); }
  // The message being written is a stream waiting for its next piece.
  bool waiting_for_piece() const;

 private:
  void do_send_next();
  void on_write(boost::beast::error_code ec);
  void do_fill(const std::shared_ptr<StreamWrite>& stream);
  void on_filled(const std::shared_ptr<StreamWrite>& stream, OutgoingStream::Piece piece);
  void do_write_piece(const std::shared_ptr<StreamWrite>& stream);
  void send_piece(const std::shared_ptr<StreamWrite>& stream);
  void on_piece_written(const std::shared_ptr<StreamWrite>& stream, boost::beast::error_code ec);
  // Writes one frame straight on the socket.
  void write_frame(ServerFrameHeader::Opcode opcode, bool fin, boost::asio::const_buffer payload,
                   std::function<void(boost::beast::error_code)> handler);
  // The front message is written whole: done once the peer acknowledged it.
  void complete_front();
  // settle; `again`: the timer's look, which backs off while the peer
  // takes nothing.
  void look(bool again);
  void start_settle_timer();
  void drop_unacknowledged(const std::string& cause);

  // Set at construction.
  Stream& stream_;
  const std::shared_ptr<OutboundAccount> outbound_;
  const std::uint32_t max_messages_;
  const Events events_;

  std::deque<Message> queue_;
  // Written whole, waiting for the peer's acknowledgement of their last
  // byte (its offset in what was written).
  struct Written {
    std::uint64_t end = 0;
    SendDone done;
  };
  std::deque<Written> unacknowledged_;
  boost::asio::steady_timer settle_timer_;
  bool settle_timer_running_ = false;
  std::chrono::milliseconds settle_interval_;  // set by each look
  std::uint64_t delivered_at_look_ = 0;
  bool writing_ = false;
  bool frames_raw_ = false;
  bool write_was_raw_ = false;  // the write pending went straight on the socket
  bool stopped_ = false;
  ServerFrameHeader raw_header_;
  std::string raw_close_payload_;
};

}  // namespace qel::transport
