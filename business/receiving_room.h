#pragma once

// Room for WebSocket messages while they arrive: the node's own, apart from
// the buffered-bytes budgets that handlers' holds and queued replies fill,
// so receiving never waits for room that only handlers or unread replies
// hold, nor for room its own connection's reading would free. Every
// connection may receive a largest message whatever its own budget says;
// what the handler then keeps is judged by the budgets.
//
// The policy, all of it here:
// - A chunk frame of an open write batch item or append stream that declared
//   its size, arriving in order and within it, is received into that
//   stream's reservation, which covers it already: no room is taken.
// - A message up to kSmallMessage takes room from the small part: a message
//   sent as one frame its whole length, one in many frames kSmallMessage at
//   its first frame, so it never waits again holding part of it.
// - A larger message waits in line, in arrival order, for room from the
//   large part: its whole length when its last frame tells it, otherwise a
//   largest message; what it held of the small part goes back.
// - Either is taken all or nothing, so nothing waits holding part of what it
//   needs, and held only while bytes come: a message that brings less than
//   its grant's min_progress in a progress window is dropped by its session.
// - The message keeps its room until its handler has returned.

#include <chrono>
#include <cstdint>
#include <deque>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"
#include "transport/ws_session.h"

namespace qel::business {

struct SessionState;

class ReceivingRoom {
 public:
  using Ask = transport::WsSession::RoomAsk;
  using Grant = transport::WsSession::RoomGrant;

  struct Sizes {
    std::uint64_t small = 0;
    std::uint64_t large = 0;
  };
  static constexpr std::uint64_t kSmallMessage = 1024 * 1024;
  static constexpr std::uint64_t kLargestMessage = transport::WsSession::kMaxMessageBytes;
  // The least a message must bring each progress window while it holds
  // room: 32 KiB/s for a small one, 128 KiB/s for a large one (a largest
  // message then arrives within about the default message deadline).
  static constexpr std::uint64_t kSmallProgressBytes = 64 * 1024;
  static constexpr std::uint64_t kLargeProgressBytes = 256 * 1024;
  static constexpr auto kProgressWindow = std::chrono::seconds(2);

  // An eighth of the node's buffer budget (at least 8 MiB) for small
  // messages, three eighths (at least two largest messages) for large ones.
  // No budget (0): no bound.
  static Sizes sizes_for(std::uint64_t node_budget);

  // What one connection's message holds or waits for. Owned by the
  // connection and touched only on its strand, through take and give_back.
  struct Holding {
    std::uint64_t small = 0;
    std::uint64_t large = 0;
    std::uint64_t place = 0;  // in line for the large part; 0: not in line
    bool on_stream = false;   // drawn on a stream's reservation
  };

  explicit ReceivingRoom(Sizes sizes);
  ReceivingRoom(const ReceivingRoom&) = delete;
  ReceivingRoom& operator=(const ReceivingRoom&) = delete;

  // Room for `ask` of the message `holding` describes, on the connection's
  // strand; `state` (null once the connection closed) holds its streams.
  // A grant of less than ask.needed: wait and ask again.
  Grant take(Holding& holding, const Ask& ask, SessionState* state) EXCLUDES(mutex_);
  // Gives back everything `holding` holds and its place in line.
  void give_back(Holding& holding) EXCLUDES(mutex_);

  std::uint64_t held() const EXCLUDES(mutex_);

 private:
  Grant take_small(Holding& holding, const Ask& ask) REQUIRES(mutex_);
  Grant take_large(Holding& holding, const Ask& ask) REQUIRES(mutex_);

  const Sizes sizes_;
  mutable telemetry::Mutex mutex_;
  std::uint64_t small_used_ GUARDED_BY(mutex_) = 0;
  std::uint64_t large_used_ GUARDED_BY(mutex_) = 0;
  std::deque<std::uint64_t> line_ GUARDED_BY(mutex_);
  std::uint64_t next_place_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qel::business
