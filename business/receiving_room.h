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
//   its size, arriving in order, within it and within the chunk limit, is
//   received into that stream's reservation, which covers it already: no
//   room is taken.
// - Any other message holds room for the bytes that have arrived and a
//   read-ahead (kReadAhead, growing to a quarter of what arrived, at most
//   kMaxReadAhead), taken step by step as the bytes come: a header that
//   declares a length holds nothing for it.
// - While its length is known to be at most kSmallMessage the room comes
//   from the small part, past it from the large part. A message that grows
//   past kSmallMessage leaves the small part's line at once and waits in the
//   large part's: what it read is counted apart until the large part takes
//   it (past a small part's worth for all of them, the small part is that
//   much smaller meanwhile, so memory stays bounded), so it holds no place
//   among small messages, and small messages never wait behind large ones.
// - Within a part, room goes to messages in line order: a message waits
//   while one ahead of it in its part waits. The line is arrival order, but
//   fair between peers: a message takes its turn kPeerSpacing arrivals
//   later for each message its peer already has in the part, so many
//   connections from one address do not stand in front of everyone else.
//   Past half the part, only the oldest message still bringing that may
//   grow (one the node holds back, or whose sender is not quiet, holding
//   less than its message needs) grows, so the room fills with messages
//   that complete, not with many halves. A sender's pace outlasts its last
//   bytes by up to a second, so how fast the node itself reads does not
//   decide it, and one that stopped soon lets the next grow. Waiting holds
//   nothing more.
// - Nothing is taken back while nobody waits: a message that arrives within
//   its deadline is received at whatever pace, pauses included.
// - Once a message has waited kWaitBeforeReclaim, its part takes back room
//   enough for every message in its line to step on: from the holders whose
//   senders are quiet for longest, at least kIdle. Quiet is the sender's
//   pace, not any byte (see transport::SenderPace): a sender bringing a few
//   bytes a second is as quiet as one bringing none, one that only just
//   paused is not, and the node's own waits never count against a sender.
//   When every holder of the part waits and the room its own holders leave
//   could never let its line's head step, the youngest holder of the
//   part's own room gives way, one every kStuck. Room that crossing
//   messages read past their allowance is not the small part's own: it
//   comes back as the large part takes them in turn, so no small holder
//   gives way for it.
//   Such a holder gives way: its connection is closed with 1013 (try again
//   later). A holder that holds none of the part's room never does.
// - The message keeps its room until its handler has returned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"
#include "transport/ws_session.h"

namespace qel::business {

struct SessionState;

class ReceivingRoom {
 public:
  using Ask = transport::WsSession::RoomAsk;
  using Grant = transport::WsSession::RoomGrant;
  using Clock = std::chrono::steady_clock;

  struct Sizes {
    std::uint64_t small = 0;
    std::uint64_t large = 0;
  };
  static constexpr std::uint64_t kSmallMessage = 1024 * 1024;
  static constexpr std::uint64_t kLargestMessage = transport::WsSession::kMaxMessageBytes;
  static constexpr std::uint64_t kReadAhead = 64 * 1024;
  static constexpr std::uint64_t kMaxReadAhead = 1024 * 1024;
  static constexpr auto kWaitBeforeReclaim = std::chrono::seconds(1);
  static constexpr auto kIdle = std::chrono::seconds(2);
  static constexpr auto kStuck = std::chrono::milliseconds(500);
  // Arrivals between the turns of one peer's messages in the line.
  static constexpr std::uint64_t kPeerSpacing = 64;
  // How often a part looks for room to take back while messages wait.
  static constexpr auto kReclaimEvery = std::chrono::milliseconds(100);

  // An eighth of the node's buffer budget (at least 8 MiB) for small
  // messages, three eighths (at least two largest messages) for large ones.
  // No budget (0): no bound.
  static Sizes sizes_for(std::uint64_t node_budget);

  // What one connection's message holds or waits for. Owned by the
  // connection; the room touches it only through take and give_back, and
  // reads the callbacks of others' holdings when it must take room back.
  struct Holding {
    // Set once by the owner before the first take.
    // The sender's address: its messages take turns with other peers'
    // (empty: none).
    std::string peer;
    // Set once by the owner before the first take; any thread.
    // When the sender went quiet (brought no useful pace since; a time past
    // now while it does), the node's own waits not counted.
    std::function<Clock::time_point()> quiet_since;
    // Closes the connection with 1013 if `message` is still being received.
    std::function<void(std::uint64_t message, const std::string& why)> give_way;

    // The message is drawn on a stream's reservation.
    bool on_stream() const { return drawn_on_stream; }

   private:
    friend class ReceivingRoom;
    enum class Part { none, small, large };
    Part part = Part::none;
    std::uint64_t held = 0;
    std::uint64_t place = 0;    // line order; 0: holds nothing yet
    std::uint64_t message = 0;  // the session's number for the message
    std::uint64_t wanted = 0;   // room it waits for, in all
    std::uint64_t needed = 0;   // its last ask's needed
    bool last_frame = false;    // ... and whether that frame ends the message
    Part peer_part = Part::none;  // where its peer's messages were counted
    Clock::time_point waiting_since{};  // epoch: not waiting
    bool giving_way = false;
    bool crossing = false;  // moved from the small part, no large room yet
    bool drawn_on_stream = false;
  };

  // max_chunk_data_bytes: a chunk with more data is no stream's (0: no
  // bound). `clock` (tests): the time the room goes by.
  explicit ReceivingRoom(Sizes sizes, std::uint64_t max_chunk_data_bytes = 0,
                         std::function<Clock::time_point()> clock = {});
  ReceivingRoom(const ReceivingRoom&) = delete;
  ReceivingRoom& operator=(const ReceivingRoom&) = delete;

  // Room for `ask` of the message `holding` describes, on the connection's
  // strand; `state` (null once the connection closed) holds its streams.
  // A grant no larger than ask.filled: wait and ask again.
  Grant take(Holding& holding, const Ask& ask, SessionState* state) EXCLUDES(mutex_);
  // Gives back everything `holding` holds and its place in line.
  void give_back(Holding& holding) EXCLUDES(mutex_);

  std::uint64_t held() const EXCLUDES(mutex_);

 private:
  using Part = Holding::Part;
  struct Pool {
    std::uint64_t size = 0;
    std::uint64_t used = 0;
    std::map<std::uint64_t, Holding*> holders;  // by place
    std::set<std::uint64_t> waiting;            // places
    std::map<std::string, std::uint64_t> peers;  // messages counted by peer
    Clock::time_point last_reclaim{};
    Clock::time_point last_stuck{};  // the last give-way for want of any reader
  };
  // Called once the room's lock is let go: the holding may be gone by then.
  struct Victim {
    std::function<void(std::uint64_t message, const std::string& why)> give_way;
    std::uint64_t message = 0;
    std::string why;
  };

  Pool& pool(Part part) REQUIRES(mutex_) { return part == Part::small ? small_ : large_; }
  // A place in `part`'s line for a message of `peer`.
  std::uint64_t line_place(Pool& part, const std::string& peer) REQUIRES(mutex_);
  void enter(Holding& holding, Part part) REQUIRES(mutex_);
  void leave(Holding& holding) REQUIRES(mutex_);
  // Moves a message that outgrew the small part to the large one's line,
  // what it read counted apart until the large part takes it.
  void move_to_large(Holding& holding) REQUIRES(mutex_);
  // What `part` has free, crossing messages counted.
  std::uint64_t free_room(const Pool& part) const REQUIRES(mutex_);
  // Not giving way, and held back by the node or its sender not quiet for
  // kIdle.
  static bool still_coming(const Holding& holder, Clock::time_point now);
  // Not giving way, and held back by the node or its sender not quiet: a
  // sender that stopped loses its turn once its pace runs out (at most
  // SenderPace::kWindow after its last useful bytes), not kIdle later.
  static bool bringing(const Holding& holder, Clock::time_point now);
  // The oldest holder of `part` still bringing (`asking` is) that may grow
  // (does not hold room to its message's end); null when none.
  Holding* front(Pool& part, Clock::time_point now, const Holding& asking) REQUIRES(mutex_);
  // The holders of `pool` that must give way so that its oldest waiter
  // gets room, marked as giving way.
  std::vector<Victim> reclaim(Pool& pool, Clock::time_point now) REQUIRES(mutex_);

  const std::uint64_t max_chunk_data_bytes_;
  const std::function<Clock::time_point()> clock_;
  mutable telemetry::Mutex mutex_;
  Pool small_ GUARDED_BY(mutex_);
  Pool large_ GUARDED_BY(mutex_);
  // What messages that outgrew the small part read there, while they wait
  // for large room; past the small part's size it counts against it.
  std::uint64_t crossing_used_ GUARDED_BY(mutex_) = 0;
  std::uint64_t arrivals_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qel::business
