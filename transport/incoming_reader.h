#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/coalesced_read_stream.h"
#include "transport/incoming_message.h"

namespace qel::transport {

// The reading side of one WebSocket connection: reads whole messages, each
// within the message deadline, its bytes in memory while the memory room
// has space for them and on disk when it has none (see IncomingMessage),
// and hands them on in order; a message come whole on disk waits for its
// turn in memory. Refuses a message longer than kMaxMessageBytes (1009) or
// one that must give way (1013) by asking its session to close once the
// requests taken are answered; from then on, and once the session closes,
// reads and drops what the peer still sends, handing the small texts of a
// close that can still read the stream to Hooks::late_text. While the
// node's replies are past their budget, reads no further message until
// this connection's queued replies have gone.
//
// Threads: every call and hook on the connection's strand, except
// give_way and the holds' release (any thread). Lifetime: owned by its
// session; handlers keep the session alive through Hooks::keep_alive.
class IncomingReader {
 public:
  using Stream = boost::beast::websocket::stream<CoalescedReadStream>;

  // The largest message read; a longer one closes the connection with 1009
  // once the requests taken before it are answered.
  static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
  // The first read of each message, before anything is counted; a message
  // no longer than this is handed on from it.
  static constexpr std::size_t kProbeBytes = 1024;

  // What the reader asks of its session; every hook on the strand.
  struct Hooks {
    // A pointer that keeps the session (and so this reader) alive, bound
    // into every handler.
    std::function<std::shared_ptr<void>()> keep_alive;
    // Runs a message's handling as the session runs its callbacks; false
    // when it threw (the session then closes: see discard_after_failure).
    std::function<bool(const std::function<void()>& handling)> run_callback;
    // A whole message in memory; one come whole on disk.
    std::function<void(std::string text)> on_text;
    std::function<void(std::vector<std::uint8_t> bytes)> on_binary;
    std::function<void(SpilledMessage message)> on_spilled;
    // A small text that came whole while closing (see stop_taking); false
    // when nothing takes it any more.
    std::function<bool()> takes_late_text;
    std::function<void(std::string text)> late_text;
    // A read failed; `discarding`: while dropping what comes.
    std::function<void(const boost::beast::error_code& ec, bool discarding)> read_failed;
    // The connection must close with `code` once the requests taken are
    // answered.
    std::function<void(std::uint16_t code, const std::string& reason)> close_when_answered;
    // The session's close still waits for the requests taken.
    std::function<bool()> close_waits;
    // Queued replies are past the node's budget for them: the next message
    // waits until they have gone.
    std::function<bool()> replies_in_the_way;
    // The stream has failed: what comes is read under it.
    std::function<bool()> stream_failed;
    // A message was taken or let go after a wait (a hold, a turn): the
    // session may close now.
    std::function<void()> on_message_done;
    // Drops the connection; `why` is the line to log.
    std::function<void(const std::string& why)> drop;
    // A line of the session's ("..., closing <code>").
    std::function<void(const std::string& line)> log;
  };

  IncomingReader(Stream& stream, std::chrono::steady_clock::duration message_timeout,
                 Hooks hooks);
  IncomingReader(const IncomingReader&) = delete;
  IncomingReader& operator=(const IncomingReader&) = delete;

  // Where messages being received are held (unset: in memory, nothing
  // counted). Call before start.
  void set_space(IncomingMessage::Space space);

  // Reads the first message.
  void start();
  // The reader is done (its connection ended): nothing is read or handed
  // on, its timers stop and the message being received goes.
  void stop();

  // Nothing more is taken: a message half received goes unanswered, and
  // what comes is read only to find the peer's answer to the close (and,
  // where the stream can still be read after `code`, the small texts
  // late_text takes). `first_close`: no close was under way before.
  void stop_taking(std::uint16_t code, bool first_close);
  // A message's handling threw: drops the message being received, and
  // what comes from now on.
  void discard_after_failure();
  // Bounds the reading of what comes once the peer sends nothing for a
  // while: its connection is shut then.
  void start_drain_timer();

  // See WsSession::give_way. Any thread.
  void give_way(std::uint64_t message, const std::string& why);
  // See WsSession::hold_reading.
  std::shared_ptr<void> hold_reading();
  // The queued replies have gone: a read waiting for them starts.
  void on_replies_gone();

  // A message taken whole is not handed on yet (held or waiting for its
  // turn): its request is yet to come.
  bool message_pending() const { return read_held_ || awaiting_turn_; }
  // The node does not read the peer for now: a message is held, waits for
  // its turn or for a spill write.
  bool reading_held() const { return message_pending() || writing_spill_; }
  // A read dropping what comes is pending inside the stream.
  bool discarding_in_stream() const { return discarding_ && reading_; }

  // Whether a close with `code`, of the node's own, leaves the stream
  // readable: the peer may go on acknowledging what it is sent.
  static bool reads_on_while_closing(std::uint16_t code);

 private:
  void do_read();
  void on_read(boost::beast::error_code ec, std::size_t bytes);
  // The bytes of the last read are in place: reads on, or hands the whole
  // message on.
  void read_on();
  // Reads on: the rest of the current frame as far as the message's next
  // read reaches (in memory or into its spill file), or refuses it.
  void do_read_rest();
  // Runs a write to the message's spill file on the spill writer, then
  // reads on (or refuses the message).
  void write_spill(IncomingMessage::SpillWrite write);
  void on_spill_written(const std::string& refusal);
  // The frame being read is its message's last.
  bool frame_ends_message();
  void do_give_way(std::uint64_t message, const std::string& why);
  // Refuses the message being received (see give_way).
  void refuse_message(const std::string& why);
  // Refuses a message longer than kMaxMessageBytes: closes 1009 once the
  // requests taken before it are answered.
  void refuse_too_big();
  // Reads and drops whatever comes until the connection ends, or until the
  // peer sends nothing for a while.
  void do_discard();
  void on_discard(boost::beast::error_code ec, std::size_t bytes);
  // `bytes` read in the probe while closing: hands a small text that came
  // whole to late_text. `starts`: they begin a message.
  void take_late(bool starts, std::size_t bytes);
  void on_drain_idle(boost::beast::error_code ec);
  void start_message_deadline();
  void on_message_deadline(std::uint64_t message, boost::beast::error_code ec);
  void deliver_message();
  // A message that came whole on disk: handed on in its turn.
  void deliver_spilled();
  void on_turn(SpilledMessage message, std::shared_ptr<MemoryRoom::Turn> turn);
  void hand_on_spilled(SpilledMessage message);
  // The last hold_reading hold is gone: the held message's room goes back
  // and reading goes on.
  void on_reading_released();
  // Reads on, or drops what comes once no more messages are taken; nothing
  // when a read is pending.
  void read_next();
  // Ends the message being received: its room goes back (unless a hold
  // keeps it) and its memory is freed once no read writes into it.
  void drop_incoming();
  // `handler` bound with the session kept alive.
  template <typename Handler>
  auto bind(Handler handler);

  // Set at construction.
  Stream& stream_;
  const std::chrono::steady_clock::duration message_timeout_;
  const Hooks hooks_;

  // The message being received: its first bytes land in probe_, then it
  // goes on in incoming_.
  std::array<char, kProbeBytes> probe_{};
  IncomingMessage incoming_;
  // Where spill files are written (unset: on the strand).
  boost::asio::any_io_executor spill_writer_;
  // Numbers the messages, so a stale deadline or refusal is told from the
  // current one.
  std::uint64_t message_count_ = 0;
  boost::asio::steady_timer message_timer_;
  // Once a message was refused, the drain's idle limit.
  boost::asio::steady_timer drain_timer_;
  std::uint64_t drained_at_timer_ = 0;  // bytes read when the drain timer started

  // Each a fact of its own, any of them with any other.
  bool stopped_ = false;        // the connection ended
  bool reading_ = false;        // a read into the message's memory is pending
  bool discarding_ = false;     // no message is taken: what comes is dropped
  bool awaiting_turn_ = false;  // a message from disk waits for its turn
  bool writing_spill_ = false;  // a write to the spill file is under way
  // No request is read until the replies queued have gone: the node's
  // memory for replies was past its budget (see OutboundAccount).
  bool awaiting_drain_ = false;
  // Closing with a stream that still reads: small texts go to late_text.
  bool reading_acks_ = false;
  bool late_in_message_ = false;  // the bytes read belong to a message begun before
  bool late_text_whole_ = false;  // late_text_ holds a text message from its start
  std::string late_text_;
  // A handler holds the reading (hold_reading); set and cleared on the
  // strand, read by the session's callers on any thread.
  std::atomic<bool> read_held_{false};
};

}  // namespace qel::transport
