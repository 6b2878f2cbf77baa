#include "transport/session_liveness.h"

#include <utility>

#include "transport/milliseconds_text.h"

namespace qel::transport {

namespace {

// A server's ping with no payload: two header bytes.
constexpr std::uint64_t kPingFrameBytes = 2;

}  // namespace

SessionLiveness::SessionLiveness(boost::asio::any_io_executor executor, Timers timers,
                                 Hooks hooks)
    : timers_(timers),
      hooks_(std::move(hooks)),
      ping_timer_(executor),
      write_timer_(std::move(executor)) {}

auto SessionLiveness::bind(void (SessionLiveness::*handler)(boost::beast::error_code)) {
  return [this, handler, keep = hooks_.keep_alive()](boost::beast::error_code ec) {
    (this->*handler)(ec);
  };
}

void SessionLiveness::start() { start_ping_timer(); }

void SessionLiveness::on_peer_bytes() {
  if (!awaiting_pong_) return;
  awaiting_pong_ = false;
  start_ping_timer();
}

void SessionLiveness::on_pong() {
  if (!awaiting_pong_ || pings_stopped_) return;
  awaiting_pong_ = false;
  start_ping_timer();
}

void SessionLiveness::stop_pings() {
  pings_stopped_ = true;
  awaiting_pong_ = false;
  ping_timer_.cancel();
}

void SessionLiveness::start_ping_timer() {
  ping_timer_.expires_after(timers_.ping_interval);
  ping_timer_.async_wait(bind(&SessionLiveness::on_ping_timer));
}

void SessionLiveness::on_ping_timer(boost::beast::error_code ec) {
  if (ec || pings_stopped_) return;
  // The deadline runs from now even when the ping waits behind a reply the
  // peer does not take: such a peer must not escape it.
  awaiting_pong_ = true;
  start_pong_deadline();
  // One ping at a time: an earlier one may still wait behind a reply.
  if (ping_in_flight_) return;
  ping_in_flight_ = true;
  hooks_.send_ping(bind(&SessionLiveness::on_ping));
}

void SessionLiveness::on_ping(boost::beast::error_code ec) {
  // A failed ping needs nothing here: the read notices the end.
  ping_in_flight_ = false;
  // The ping's own bytes taken by the peer are no sign that it reads.
  if (!ec && awaiting_pong_) delivered_at_pong_clock_ += kPingFrameBytes;
}

void SessionLiveness::start_pong_deadline() {
  delivered_at_pong_clock_ = hooks_.delivered();
  ping_timer_.expires_after(timers_.pong_timeout);
  ping_timer_.async_wait(bind(&SessionLiveness::on_pong_deadline));
}

void SessionLiveness::on_pong_deadline(boost::beast::error_code ec) {
  if (ec || pings_stopped_ || !awaiting_pong_) return;
  // While a handler holds the session's reading, or a message waits for its
  // turn, an answer could not have been read: no verdict on the peer.
  if (hooks_.reading_held()) {
    awaiting_pong_ = false;
    return start_ping_timer();
  }
  // A peer that keeps taking bytes reads: its answer may wait behind replies
  // it has not reached yet (the write deadline watches those replies).
  if (hooks_.delivered() > delivered_at_pong_clock_) return start_pong_deadline();
  awaiting_pong_ = false;
  hooks_.drop("pong timeout (limit=" + milliseconds_text(timers_.pong_timeout) +
              " ms), closing");
}

void SessionLiveness::on_write_start() {
  // The time the stream was idle is no peer's fault.
  hooks_.restart_progress();
  if (!write_timer_running_) {
    delivered_at_write_check_ = hooks_.delivered();
    arm_write_deadline(Clock::now() + timers_.write_timeout);
  }
}

void SessionLiveness::stop_write_deadline() { write_timer_.cancel(); }

void SessionLiveness::arm_write_deadline(Clock::time_point at) {
  write_timer_running_ = true;
  write_timer_.expires_at(at);
  write_timer_.async_wait(bind(&SessionLiveness::on_write_deadline));
}

void SessionLiveness::on_write_deadline(boost::beast::error_code ec) {
  write_timer_running_ = false;
  if (ec || !hooks_.writing()) return;
  // A peer we do not read from may be stuck sending to us, unable to read
  // meanwhile: no verdict on it (the message deadline still runs).
  if (hooks_.reading_held() || hooks_.waiting_for_piece()) hooks_.restart_progress();
  // A peer that took bytes since the last look reads: with a large send
  // buffer the socket takes new bytes only once much of it has drained, so
  // a slow reader's writes may stall longer than the deadline.
  const std::uint64_t delivered = hooks_.delivered();
  if (delivered > delivered_at_write_check_) {
    delivered_at_write_check_ = delivered;
    hooks_.restart_progress();
  }
  // A reply drained slowly is fine: the deadline runs from the last bytes
  // that went into the socket or reached the peer, not from the start of
  // the message.
  const auto deadline = hooks_.last_progress() + timers_.write_timeout;
  if (deadline > Clock::now()) return arm_write_deadline(deadline);
  hooks_.drop("write timeout (limit=" + milliseconds_text(timers_.write_timeout) +
              " ms), closing");
}

}  // namespace qel::transport
