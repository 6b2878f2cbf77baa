#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace qel::transport {

// Whether the peer of one connection is still there: pings it every
// ping_interval and drops it when the ping goes unanswered pong_timeout
// after it was due (bytes from the peer answer it as a pong does, and a
// peer that keeps taking what it is sent gets more time: its answer may
// wait behind them); drops it as well when the message being written gets
// no bytes into the socket, nor to the peer, for write_timeout. While the
// node holds the connection's reading, or makes the peer wait for the
// next piece of a streamed reply, the peer is not judged: the wait is the
// node's.
//
// Threads: every call and hook on the connection's strand (the executor
// given). Lifetime: owned by its session; handlers keep the session alive
// through Hooks::keep_alive.
class SessionLiveness {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timers {
    Clock::duration ping_interval;
    Clock::duration pong_timeout;
    Clock::duration write_timeout;
  };

  // What liveness asks of its connection; every hook on the strand.
  struct Hooks {
    // A pointer that keeps the session (and so this object) alive, bound
    // into every handler.
    std::function<std::shared_ptr<void>()> keep_alive;
    // Writes a ping; `done` hears the write's end.
    std::function<void(std::function<void(boost::beast::error_code)> done)> send_ping;
    // Bytes written that the peer has acknowledged.
    std::function<std::uint64_t()> delivered;
    // A message is being written.
    std::function<bool()> writing;
    // The message being written is a stream waiting for its next piece.
    std::function<bool()> waiting_for_piece;
    // The node does not read the peer's messages for now: a handler holds
    // the reading, a message waits for its turn or for its spill write.
    std::function<bool()> reading_held;
    // When bytes last went into the socket (or the last restart), and a
    // restart of that clock at now.
    std::function<Clock::time_point()> last_progress;
    std::function<void()> restart_progress;
    // Drops the connection; `why` is the line to log.
    std::function<void(const std::string& why)> drop;
  };

  SessionLiveness(boost::asio::any_io_executor executor, Timers timers, Hooks hooks);
  SessionLiveness(const SessionLiveness&) = delete;
  SessionLiveness& operator=(const SessionLiveness&) = delete;

  // The connection is open: the ping interval starts.
  void start();
  // Bytes came from the peer: they answer a ping as a pong does (a peer in
  // the middle of a long frame cannot send its pong before the frame ends).
  void on_peer_bytes();
  // A pong came.
  void on_pong();
  // No ping from now on and no pong awaited: the connection closes.
  void stop_pings();

  // A write starts on an idle connection: the write deadline runs from now
  // unless it runs already.
  void on_write_start();
  // No write deadline from now on (the connection ended with no write
  // under way).
  void stop_write_deadline();

  // A ping was due and nothing came back yet.
  bool awaiting_pong() const { return awaiting_pong_; }

 private:
  void start_ping_timer();
  void on_ping_timer(boost::beast::error_code ec);
  void on_ping(boost::beast::error_code ec);
  void start_pong_deadline();
  void on_pong_deadline(boost::beast::error_code ec);
  void arm_write_deadline(Clock::time_point at);
  void on_write_deadline(boost::beast::error_code ec);
  // `handler` bound with the session kept alive.
  auto bind(void (SessionLiveness::*handler)(boost::beast::error_code));

  // Set at construction.
  const Timers timers_;
  const Hooks hooks_;

  // Cycles between the ping interval and, once a ping is due, the pong
  // deadline.
  boost::asio::steady_timer ping_timer_;
  bool pings_stopped_ = false;
  bool awaiting_pong_ = false;   // a ping was due and nothing came back yet
  bool ping_in_flight_ = false;  // a ping waits to be written or is being written
  // What the peer had taken (delivered) when the pong deadline last
  // started: more since then shows a peer that reads, whose answer may wait
  // behind bytes it has yet to read.
  std::uint64_t delivered_at_pong_clock_ = 0;
  // Runs while a message is being written.
  boost::asio::steady_timer write_timer_;
  bool write_timer_running_ = false;
  // What the peer had taken (delivered) when the write deadline last looked.
  std::uint64_t delivered_at_write_check_ = 0;
};

}  // namespace qel::transport
