#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "transport/outbound_account.h"
#include "transport/outgoing_queue.h"
#include "transport/outgoing_stream.h"

namespace qel::transport {

// The any-thread front of a connection's sending side: counts a message
// against the outbound account, records it, and hands it to the strand's
// OutgoingQueue, skipping the post when already on the strand behind
// nothing posted. Keeps whether the connection still takes messages, and
// the code of the node's own close, for the session's end cause.
//
// Threads: the send calls, close_for_overflow, post_in_turn, accepting,
// stop_accepting and own_close_code from any thread; drop_waiting on the
// strand. Hooks are called on the thread the doc of each says.
// Lifetime: a member of the session it serves; posted work holds the
// session through Hooks::keep_alive.
class OutgoingHandoff {
 public:
  using Message = OutgoingQueue::Message;

  struct Hooks {
    // The owner, held by posted work. Any thread.
    std::function<std::shared_ptr<void>()> keep_alive;
    // Why a message is dropped (the session's end cause). Any thread.
    std::function<std::string()> end_cause;
    // The session no longer takes messages (its close has started). On
    // the strand.
    std::function<bool()> closing;
    // Closes the session with `code` and `reason`. On the strand.
    std::function<void(std::uint16_t code, const std::string& reason)> close;
    // A line on standard error. Any thread.
    std::function<void(const std::string&)> log;
  };

  // `queue` and `executor` (the session's strand) must outlive this;
  // `write_queue_max` is the queue's bound, for its overflow line.
  OutgoingHandoff(OutgoingQueue& queue, boost::asio::any_io_executor executor,
                  std::shared_ptr<OutboundAccount> outbound, std::uint32_t write_queue_max,
                  Hooks hooks);

  OutgoingHandoff(const OutgoingHandoff&) = delete;
  OutgoingHandoff& operator=(const OutgoingHandoff&) = delete;

  // For every payload handed to the send calls, on the calling thread,
  // before it is queued (empty: nothing recorded). With
  // `written_when_recorded`, a recorded message counts as written and is
  // not queued (a session with no connection behind it). Call before
  // anything is sent.
  void set_record(std::function<void(const std::string& frame, bool binary)> record,
                  bool written_when_recorded);

  // See WsSession's calls of the same names.
  void send_text(const std::string& text, SendDone done);
  void send_binary(std::vector<std::uint8_t> data, SendDone done);
  void send_text(std::string text, std::uint64_t reserved, SendDone done);
  void send_stream(OutgoingStream stream, std::uint64_t reserved, SendDone done);
  void close_for_overflow();

  // Runs `work` on the strand, counted as posted: a message sent after it
  // waits behind it.
  void post_in_turn(std::function<void()> work);
  // Messages (and work) posted to the strand and not yet run.
  std::uint32_t posted() const { return posted_.load(); }

  bool accepting() const { return accepting_.load(std::memory_order_relaxed); }
  // No more messages taken; `code` becomes own_close_code unless one was
  // set before (0: none).
  void stop_accepting(std::uint16_t code);
  std::uint16_t own_close_code() const { return own_close_code_.load(); }

  // Drops the queued messages except the one being written, and the
  // reservations that wait for room on the outbound account. On the strand.
  void drop_waiting(const std::string& cause);

 private:
  // A message goes to the write queue: at once when enqueue_now allows,
  // else posted to the strand.
  void hand_over(Message message);
  // The session takes no more messages: `message` is dropped with the
  // session's cause.
  void drop_message(Message& message);
  bool enqueue_now();
  bool on_own_strand() const;
  void post(Message message);
  // The message in the queue, or null when it was dropped.
  const Message* enqueue(Message message);
  // The "out" record, made once the message is on its way.
  void record_sent(const std::string& frame, bool binary);

  OutgoingQueue& queue_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<OutboundAccount> outbound_;
  const std::uint32_t write_queue_max_;
  const Hooks hooks_;
  // Set before anything is sent.
  std::function<void(const std::string&, bool)> record_;
  bool written_when_recorded_ = false;

  std::atomic<bool> accepting_{true};  // cleared when closing starts
  std::atomic<bool> overflow_logged_{false};
  // Set before accepting_ is cleared.
  std::atomic<std::uint16_t> own_close_code_{0};
  // Messages posted to the strand and not yet in the queue.
  std::atomic<std::uint32_t> posted_{0};
};

}  // namespace qel::transport
