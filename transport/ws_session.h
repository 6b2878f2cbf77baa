#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "telemetry/capped_lines.h"
#include "transport/coalesced_read_stream.h"
#include "transport/incoming_message.h"
#include "transport/incoming_reader.h"
#include "transport/outbound_account.h"
#include "transport/outgoing_handoff.h"
#include "transport/outgoing_queue.h"
#include "transport/outgoing_stream.h"
#include "transport/server_frame_header.h"
#include "transport/session_liveness.h"

namespace qel::transport {

// Timer settings of a session; tests shorten them.
struct WsTimers {
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(30);
  // Limit of the opening and the closing handshake alike. A close that the
  // peer does not answer in time (or that waits behind a write the peer never
  // drains) ends with the TCP connection being dropped.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
  // A message must arrive whole this long after its first bytes came in,
  // and one come whole on disk waits no longer for its turn in memory
  // (else it is refused: 1013, try again later); a ping must be answered this
  // long after it was due, written or still waiting behind replies, unless
  // the peer kept taking bytes meanwhile; queued replies must get bytes into
  // the socket, or to the peer, at least this often. Any failing drops the
  // connection.
  std::chrono::steady_clock::duration message_timeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration pong_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
};

// One accepted WebSocket connection: accepts it, and runs its close
// sequence. Its reading (IncomingReader) hands whole messages to the
// installed callbacks (the room a message takes stays counted until its
// callback returns, or until the hold its callback took is gone: see
// hold_reading); its sending side (OutgoingHandoff, the send calls' front,
// and OutgoingQueue) writes what is sent one message at a time from a
// bounded queue; its liveness (SessionLiveness) pings the peer and drops
// one that stops answering or taking replies. It
// reports its end exactly once. A message that breaks the protocol (1002,
// or 1007 for a text that is not UTF-8) closes the session as
// close_when_answered does: the requests taken before it are answered
// first.
//
// Threads: every read, write, timer and callback except on_send runs on the
// session's strand (the executor of the socket it was built with).
// send_text, send_binary and close may be called from any thread.
// Lifetime: owned by shared pointers; every pending operation holds one, so
// the session lives while work is pending or a caller holds it.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  using Pointer = std::shared_ptr<WsSession>;
  using Socket = boost::asio::ip::tcp::socket;
  using UpgradeRequest =
      boost::beast::http::request<boost::beast::http::string_body>;

  // The largest message a session reads; a longer one closes it with 1009
  // once the requests taken before it are answered.
  // A peer running this node reads replies under the same limit.
  static constexpr std::size_t kMaxMessageBytes = IncomingReader::kMaxMessageBytes;

  struct Handlers {
    // Once per text message, on the strand.
    std::function<void(const Pointer&, std::string)> on_text;
    // Once per binary message, on the strand.
    std::function<void(const Pointer&, std::vector<std::uint8_t>)> on_binary;
    // Exactly once when the session ends, on the strand.
    std::function<void(const Pointer&)> on_close;
    // For every payload handed to send_text/send_binary, on the calling
    // thread, before it is queued (the raw bytes for a binary message).
    std::function<void(const Pointer&, const std::string&, bool binary)> on_send;
    // Once per message that came whole on disk, on the strand, instead of
    // on_text or on_binary. Unset: such a message is copied into memory and
    // handed to those.
    std::function<void(const Pointer&, SpilledMessage)> on_spilled;
    // While a close of the node's own that can still read the stream
    // (1013, 1009, 1001) waits for the requests taken, each text message
    // of at most kProbeBytes that comes whole, on the strand, in place of
    // on_text: the peer may still acknowledge what it is sent. Unset:
    // such messages are dropped as every other.
    std::function<void(const Pointer&, std::string)> on_late_text;
    // Once, on the strand, when a close of the node's own for a stream that
    // broke (1002, 1007) leaves nothing the peer sends readable: what waits
    // for the peer's messages will not get them.
    std::function<void(const Pointer&, std::uint16_t code)> on_reading_ended;
    // Test seam: when set, a message handed to the session counts as
    // written once on_send has recorded it, and is not queued (a session
    // with no connection behind it).
    bool written_when_recorded = false;
  };

  // The first read of each message, before anything is counted; a message
  // no longer than this is handed on from it.
  static constexpr std::size_t kProbeBytes = IncomingReader::kProbeBytes;

  // Only the listener builds sessions. `connection_counter` (kept alive by
  // the listener through `on_destroy`) is raised here and lowered by the
  // destructor. `write_queue_max` counts messages, the one in flight included;
  // `outbound` bounds the bytes they take (no byte bound when null).
  WsSession(Socket socket, std::atomic<std::int32_t>* connection_counter,
            std::uint32_t write_queue_max, std::function<void()> on_destroy,
            WsTimers timers = {}, std::shared_ptr<OutboundAccount> outbound = nullptr);
  ~WsSession();

  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Installs the callbacks. Call on the strand before the accept completes
  // (the listener's on-session callback does).
  void set_handlers(Handlers handlers);
  // The caps on the lines a client can cause, each topic shared by every
  // connection (unset: straight to standard error, uncapped). Must outlive
  // the session. Call as set_handlers.
  void set_capped_lines(telemetry::CappedLines* lines);
  // Where messages being received are held (unset: in memory, nothing
  // counted). Call as set_handlers, on a session owned by a shared pointer.
  void set_receiving(IncomingMessage::Space space);

  // Starts the WebSocket accept of the upgrade request the listener read.
  // `client_address` becomes remote_address() (the peer's address and port
  // when empty). Call on the strand. A connection that fails here still ends
  // through on_close.
  void run_with_request(UpgradeRequest request, std::string client_address);

  std::string id() const { return id_; }
  // Fixed once run_with_request has run.
  const std::string& remote_address() const { return remote_address_; }
  // The TCP peer's own address, whatever forwarding headers claim; an
  // unspecified address when the peer had already gone. Fixed once
  // run_with_request has run.
  boost::asio::ip::address peer_address() const { return remote_endpoint_.address(); }
  // The upgrade request's Authorization header ("" when absent), for the
  // session-open callback. It may hold a secret: never log it. Fixed once
  // run_with_request has run.
  const std::string& authorization() const { return authorization_; }

  // Queue a message. Any thread. Dropped once the session closes; a full
  // queue (by messages or by bytes) drops it and closes the connection
  // with 1008 "Write queue overflow". The bytes count from this call until
  // the message is written or dropped. `done`, when given, hears which
  // (see SendDone): on the strand, or on this thread for a message dropped
  // at once.
  void send_text(const std::string& text, SendDone done = nullptr);
  void send_binary(std::vector<std::uint8_t> data, SendDone done = nullptr);
  // The same for a reply whose room was reserved on outbound(): the message
  // takes over the `reserved` bytes (counting its own size instead).
  // Takes the text by value: a large reply is moved, not copied.
  void send_text(std::string text, std::uint64_t reserved, SendDone done = nullptr);
  // The same for a text produced as it is written (see OutgoingStream): it
  // keeps the `reserved` bytes until it is written or dropped.
  void send_stream(OutgoingStream stream, std::uint64_t reserved, SendDone done = nullptr);

  // The session's strand: work posted here runs on the connection's own
  // thread, in turn with its reads and writes. Any thread.
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  // The connection's outgoing byte account, for handlers that hold data to
  // send later (see OutboundClaim). Any thread.
  const std::shared_ptr<OutboundAccount>& outbound() const { return outbound_; }
  // False once the session is closing: anything sent now is dropped, so a
  // reply need not be read or built. Any thread.
  bool accepting() const { return handoff_.accepting(); }
  // Why the session takes no more replies, "" while it does: "stopping"
  // (the node closed it 1001), "answer deadline" (close_when_answered cut
  // the replies not yet made), "closed <code>" (another close of the
  // node's own), "connection dropped" (the node dropped a peer past a
  // deadline) or "client closed" (the peer went first). Any thread.
  std::string end_cause() const;
  // Refuses the message numbered `message` (by its session, from 1) if it
  // is still being received: logs `why`, gives its room and spill space
  // back, closes with 1013 (try again later) and `why` as the reason, and
  // reads and drops what the peer still sends. Any thread; a later message
  // is never touched.
  void give_way(std::uint64_t message, const std::string& why);

  // Closes with 1008 "Write queue overflow" because outgoing bytes passed the
  // bound, dropping the messages that wait (the one being written finishes).
  // Logs once. Any thread.
  void close_for_overflow();

  // Stops taking messages, writes what is already queued, then sends one
  // close frame (only the first call counts; the reason is cut to 123 bytes).
  // Any thread. on_close follows when the connection ends.
  void close(std::uint16_t code, const std::string& reason);

  // The longest a close_when_answered waits (the write deadline when shorter).
  static constexpr std::chrono::seconds kAnswerDeadline{5};

  // A handle on one request the session has taken: the request counts as
  // unanswered until the last copy is gone (on any thread), which its
  // handler's completion chain lets go of after its final reply. Call on the
  // strand. Keeps the session alive.
  std::shared_ptr<void> open_request();

  // Closes once every request taken is answered: no later message is read
  // (what the peer still sends is read and dropped, a message half received
  // included), a message received whole and not yet handed on still is,
  // every open_request handle is waited for and the queued replies are
  // written; then one close frame goes out with `code` and `reason`. At the
  // answer deadline (kAnswerDeadline, or the write deadline when shorter)
  // the replies not yet started are dropped, the line "answer deadline ...:
  // <n> replies cut" is logged and the close frame follows. Any thread;
  // only the first call counts, and close() meanwhile takes over.
  void close_when_answered(std::uint16_t code, const std::string& reason);

  // Holds the session's reading after the message being handed to on_text
  // or on_binary (call only from within either): no later message is read,
  // and the message keeps its room, until the last copy of the hold is gone
  // (on any thread; the session then reads on, on its strand). Lets a
  // handler finish a large message off the strand while the messages behind
  // it keep their order. While held the peer is not judged for pongs or
  // writes: the wait is the node's. The hold keeps the session alive.
  std::shared_ptr<void> hold_reading();

  // Runs `callback`, a message's handling, on the strand, as the session
  // runs on_text and on_binary: an exception escaping it is logged and the
  // session closes with 1011 "Internal error", reading and dropping whatever
  // comes after (no later message reaches a handler). Returns false then.
  // For a handler finishing a message later, under a hold_reading hold.
  bool run_callback(const std::function<void()>& callback);

  // A pointer to `session` that also keeps `hold` alive until its last copy
  // is gone. Lets a caller tie an in-flight count to whatever completion
  // chain keeps the session pointer it was handed.
  static Pointer with_hold(const Pointer& session, std::shared_ptr<void> hold);

 private:
    // Where the connection is in its accept and close sequence.
  enum class Phase {
    kHandshake,  // the WebSocket accept is under way
    kOpen,       // messages are taken and answered
    // close_when_answered: the close waits for the requests taken.
    kAnswering,
    // No more messages accepted: the close frame waits for the queued
    // replies (and, asked during the handshake, for the accept).
    kClosePending,
    kCloseSent,  // the close frame went out, or is going
    // The connection ended (on_close was called): nothing more is read.
    kEnded,
    // Ended while the close frame still waited for a write under way: it
    // follows that write.
    kEndedCloseOwed,
  };
  // No more messages accepted.
  bool closing() const { return phase_ >= Phase::kClosePending; }
  bool ended() const { return phase_ >= Phase::kEnded; }
  // The close frame waits to go out.
  bool close_owed() const {
    return phase_ == Phase::kClosePending || phase_ == Phase::kEndedCloseOwed;
  }

  void do_accept_with_request();
  void on_accept(boost::beast::error_code ec);
  IncomingReader::Hooks reader_hooks();
  // A read failed (see IncomingReader::Hooks::read_failed).
  void on_read_failed(const boost::beast::error_code& ec, bool discarding);
  // A read ended with the stream's own close held back (see
  // CoalescedReadStream): a connection it failed closes once the requests
  // taken are answered; a peer's close is answered at once.
  void on_close_held(const boost::beast::error_code& ec);
  // The close went out under the stream: the connection is shut down.
  void on_raw_close_written(boost::beast::error_code ec, std::size_t bytes);
  // A message come whole on disk, to on_spilled or copied into memory.
  void hand_on_spilled(SpilledMessage message);
  // A callback threw: see run_callback.
  void fail_callback(const std::string& what);
  // Drops the TCP connection at once (a peer past a deadline).
  void drop_connection(const std::string& why);
  OutgoingHandoff::Hooks handoff_hooks();
  OutgoingQueue::Events outgoing_events();
  // The write queue has emptied.
  void on_outgoing_idle();
  SessionLiveness::Hooks liveness_hooks();
  // Bytes written that the peer has acknowledged: those written into the
  // socket less those still in its send queue.
  std::uint64_t delivered_bytes();
  void do_close(std::uint16_t code, std::string reason);
  void do_close_when_answered(std::uint16_t code, std::string reason);
  void on_request_answered();
  // Sends the close of close_when_answered once nothing is left to answer.
  void close_if_answered();
  void on_answer_deadline(boost::beast::error_code ec);
  void send_close_frame();
  void on_close_frame(boost::beast::error_code ec);
  void on_close_deadline(boost::beast::error_code ec);
  void finish();
  // A line of this session's on standard error, under `topic`'s cap (the
  // closes' when not given).
  void log_line(const std::string& text) const;
  void log_line(std::string_view topic, const std::string& text) const;

  // Set at construction.
  boost::beast::websocket::stream<CoalescedReadStream> stream_;
  std::atomic<std::int32_t>* connection_counter_;
  std::function<void()> on_destroy_;
  const WsTimers timers_;
  const std::shared_ptr<OutboundAccount> outbound_;
  const std::string id_;
  // Set by run_with_request, before the session is handed to anyone.
  boost::asio::ip::tcp::endpoint remote_endpoint_;
  std::string remote_address_;
  std::string authorization_;
  Handlers handlers_;
  telemetry::CappedLines* capped_lines_ = nullptr;

  // Touched only on the strand.
  IncomingReader reader_;
  // Pings and the write deadline.
  SessionLiveness liveness_;
  boost::asio::steady_timer close_timer_;
  OutgoingQueue outgoing_;
  // The send calls' front of outgoing_; keeps whether messages are taken.
  OutgoingHandoff handoff_;
  UpgradeRequest upgrade_request_;
  boost::beast::websocket::close_reason close_reason_;
  std::size_t open_requests_ = 0;  // open_request handles alive
  Phase phase_ = Phase::kHandshake;
  // The WebSocket accept has completed: a fact beside the phase, as a
  // close may be asked before it or after it, and the connection may end
  // either way.
  bool opened_ = false;
  // close_when_answered's close.
  std::uint16_t answer_close_code_ = 0;
  std::string answer_close_reason_;
  boost::asio::steady_timer answer_timer_;

  // Any thread. What end_cause reads beside handoff_'s accepting and own
  // close code: the phase is the strand's alone. Each set before
  // accepting stops.
  std::atomic<bool> answers_cut_{false};
  std::atomic<bool> dropped_by_node_{false};
};

}  // namespace qel::transport
