#pragma once

// Room for WebSocket messages while they arrive: the node's own, apart from
// the buffered-bytes budgets that handlers' holds and queued replies fill,
// so receiving never waits for room that only handlers or unread replies
// hold, nor for room its own connection's reading would free. Every
// connection may receive a largest message whatever its own budget says;
// what the handler then keeps is judged by the budgets.
//
// The policy, all of it here. Room follows the bytes:
// - A chunk frame of an open write batch item or append stream that declared
//   its size, arriving in order, within it and within the chunk limit, is
//   received into that stream's reservation, which covers it already: no
//   room is taken.
// - Any other message holds room for the bytes that have arrived and a
//   read-ahead (kReadAhead, growing to a quarter of what arrived, at most
//   kMaxReadAhead; for a sender that took longer than kReadAheadFor of its
//   own time to read its last grant, what it brings in kReadAheadFor at
//   that pace, at least kReadAhead), taken step by step as the bytes come:
//   a header that declares a length holds nothing for it. While its length
//   is known to be at most kSmallMessage the room comes from the small
//   part, past it from the large part; a message that grows past
//   kSmallMessage leaves the small part's line at once and waits in the
//   large part's, what it read counted apart until the large part takes it
//   (past a small part's worth for all of them, the small part is that much
//   smaller meanwhile).
//   Waiting holds nothing more, and small messages never wait behind large
//   ones. The message keeps its room until its handler has returned.
// Five rules share the room out:
// 1. Free room is never idle while a message waits. Within a part, room
//    goes in line order (arrival order, a message taking its turn
//    kPeerSpacing arrivals later for each message its peer already has in
//    the part, and kGaveWaySpacing later while a message of its peer was
//    made to give way within kGaveWayBehind, so a sender shed for holding
//    room does not take it again ahead of those that came since); a waiter
//    passes no older waiter but the front (2). Room given back, or a line
//    that moves, wakes the waiters its free room now lets step, in line
//    order, so they ask again at once instead of at their next retry.
// 2. Room is kept for holders that read on, so the part fills with
//    messages that complete, not with halves; room beyond it goes to the
//    others. Each holder reading on that brought bytes within the last
//    kFrontQuiet of its own time, and is younger than kGrace or brings the
//    pace it needs (3) now too (over the last SenderPace::kRecent), is
//    kept what it would bring over the next SenderPace::kRecent at that
//    pace, to its frame's end, against the messages behind it in line.
//    Past half a part, its front is kept all it lacks to its frame's end,
//    against every other message. The front is a holder of the part's own
//    room (not one crossing from the small part) on pace (3) that brings
//    the pace it needs now too (over the last SenderPace::kRecent) and
//    brought bytes within the last kFrontQuiet of its own time; it stays
//    the front while it does and would end its frame within kStaysFrontFor
//    at that pace, and the next is the one that would end its frame
//    soonest. A message that crossed from the small part has brought
//    nothing lately until it brought a read-ahead in the large one: what it
//    read in the small part is no sign it reads on. A frame whose message may
//    go on ends, as far as the room can tell, at the small part's end in
//    the small part and at the largest message's in the large one, so the
//    room kept always lets the front end. A holder that brings nothing, or
//    is behind, is never the front.
// 3. A sender's pace is what it brought over the last SenderPace::kWindow
//    of its own time, a window that spans an honest pause of up to 5 s. The
//    pace it needs is what its frame still lacks over the time left to its
//    deadline, and never less than SenderPace::kMinPace; a message come
//    whole needs none. It is behind when it brings less, once kGrace of its
//    own time has passed. A message of a peer that had a message made to
//    give way within kGaveWayBehind is judged over SenderPace::kRecent
//    instead: that peer has shown it stops, so it has no window to pause in.
// 4. Nothing is taken back while nobody waits. Once a message has waited
//    kWaitBeforeReclaim, its part takes back room enough for every message
//    in its line to step on, from holders behind their pace only, reading
//    or waiting (5): first those that cannot finish in time at their pace,
//    then the rest, furthest behind first (a waiter only for the others'
//    steps). A holder on pace never gives way while one behind
//    remains. A message takes no room back by its waiting while a message
//    of its peer was made to give way within the last kGaveWayBehind. When
//    the room its own holders leave (room kept for the front counted as
//    taken, even while the front waits) could never let its line's head
//    step and no holder reading on would end its frame within
//    kStaysFrontFor at its recent pace, a holder of the part's own room
//    whose peer gave way lately gives way, the youngest first, or, once
//    every holder waits, the youngest holder of the part's own room; only
//    once the head has waited kStuck, and one every kStuck. While what
//    crossing messages read past the small part's size keeps its line from
//    stepping, a crossing message whose peer gave way lately gives way, the
//    youngest first, until it no longer does.
// 5. The node's own waits never count against a sender: while the room
//    holds it back with its bytes waiting at the node, its time stands
//    still and it is not judged. Its own waits always do: with nothing to
//    send, a reply to it going nowhere, or its read held up behind a reply
//    it does not take, its time runs, waiting for room or not.
// A message made to give way is closed with 1013 (try again later); a
// holder that holds none of the part's room (one crossing from the small
// part) never gives way for it, only for the small part's line (4).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"
#include "transport/sender_pace.h"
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
  // A sender that took longer than this of its own time to read its last
  // grant is granted ahead no more than it brings in this long.
  static constexpr auto kReadAheadFor = std::chrono::seconds(2);
  // Soon enough that a fast message kept waiting by holders behind their
  // pace still ends within a few seconds, and lines that form behind them
  // when many arrive at once drain soon after.
  static constexpr auto kWaitBeforeReclaim = std::chrono::milliseconds(300);
  static constexpr auto kStuck = std::chrono::milliseconds(500);
  // A message younger than this (its own time) is on pace.
  static constexpr auto kGrace = std::chrono::seconds(1);
  // Arrivals between the turns of one peer's messages in the line.
  static constexpr std::uint64_t kPeerSpacing = 64;
  // For kGaveWayBehind after a message of a peer was made to give way, its
  // messages take their turns this many arrivals later: behind those that
  // wait.
  static constexpr std::uint64_t kGaveWaySpacing = 64 * kPeerSpacing;
  static constexpr auto kGaveWayBehind = std::chrono::seconds(10);
  // A front that would take longer than this to reach its frame's end at
  // the pace it brings now hands the front on.
  static constexpr auto kStaysFrontFor = std::chrono::seconds(12);
  // A front, or a holder reading on, that brought nothing for this long of
  // its own time hands the room kept for it on: one that sent a burst and
  // stopped keeps no room from the rest while its last second still reads
  // as a pace.
  static constexpr auto kFrontQuiet = std::chrono::milliseconds(200);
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
    // The sender's pace on the message being received (see
    // transport::SenderPace); unset: the sender is never judged behind.
    std::function<transport::SenderPace::Reading(Clock::time_point now)> pace;
    // Closes the connection with 1013 if `message` is still being received.
    std::function<void(std::uint64_t message, const std::string& why)> give_way;
    // The room the message waits for is free now: it should ask again at
    // once rather than at its next retry. Called once until it asks again,
    // on the thread of the take or give_back that let it step, never under
    // the room's lock; the holding may be gone by then. Unset: it only asks
    // again on its own.
    std::function<void()> wake;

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
    std::uint64_t filled = 0;   // ... filled
    bool last_frame = false;    // ... whether that frame ends the message
    Clock::time_point deadline{};  // ... and when it is due whole
    Part peer_part = Part::none;  // where its peer's messages were counted
    Clock::time_point waiting_since{};  // epoch: not waiting
    // When a message of its peer was last made to give way, as remembered
    // at its first take and told since (epoch: none).
    Clock::time_point peer_gave_way{};
    std::uint64_t crossed_at = 0;  // what it had read when the large part took it
    // Its last grant: what it had read then, and its own time.
    std::uint64_t granted_at_filled = 0;
    Clock::duration granted_at_own{};
    bool giving_way = false;
    bool woken = false;     // woken and not yet asked again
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
  // What each part has free now, crossing messages counted.
  Sizes free() const EXCLUDES(mutex_);

 private:
  using Part = Holding::Part;
  // Room kept for a holder reading on (rule 2).
  struct Kept {
    const Holding* holder = nullptr;
    std::uint64_t room = 0;
  };
  struct Pool {
    std::uint64_t size = 0;
    std::uint64_t used = 0;
    std::map<std::uint64_t, Holding*> holders;  // by place
    std::set<std::uint64_t> waiting;            // places
    std::map<std::string, std::uint64_t> peers;  // messages counted by peer
    Clock::time_point last_reclaim{};
    Clock::time_point last_stuck{};  // the last give-way for want of any reader
    std::vector<Kept> kept;          // see kept_ahead(), as found then
    Clock::time_point kept_found{};
    Holding* front = nullptr;        // see front(), as found then
    Clock::time_point front_found{};
  };
  // Called once the room's lock is let go: the holding may be gone by then.
  struct Victim {
    std::function<void(std::uint64_t message, const std::string& why)> give_way;
    std::uint64_t message = 0;
    std::string why;
  };
  // What a take or give_back calls once the lock is let go.
  struct Calls {
    std::vector<Victim> victims;
    std::vector<std::function<void()>> wakes;
    void run() const;
  };

  Pool& pool(Part part) REQUIRES(mutex_) { return part == Part::small ? small_ : large_; }
  // A place in `part`'s line for `holding`'s message arriving `now`, its
  // peer's last give-way noted.
  std::uint64_t line_place(Pool& part, const Holding& holding, Clock::time_point now)
      REQUIRES(mutex_);
  // Remembers that a message of `peer` was made to give way.
  void note_gave_way(const std::string& peer, Clock::time_point now) REQUIRES(mutex_);
  void enter(Holding& holding, Part part) REQUIRES(mutex_);
  void leave(Holding& holding) REQUIRES(mutex_);
  // Moves a message that outgrew the small part to the large one's line,
  // what it read counted apart until the large part takes it.
  void move_to_large(Holding& holding) REQUIRES(mutex_);
  // What `part` has free, crossing messages counted.
  std::uint64_t free_room(const Pool& part) const REQUIRES(mutex_);
  // How a holder stands against the pace it needs (rule 2).
  struct Standing {
    bool judged = false;  // its own time is past kGrace
    bool on_pace = true;
    bool can_finish = true;  // at its pace, within its deadline
    double pace = 0;         // bytes per second, brought and needed
    double needed = 0;
    double recent = 0;       // brought over SenderPace::kRecent
    Clock::duration quiet{};  // its own time since its last byte
    std::uint64_t filled = 0;
    bool held = false;       // the node holds it back now
  };
  static Standing standing(const Holding& holder, Clock::time_point now);
  // The room `holder` still lacks to its frame's end (a message whose end
  // is unknown: to the largest message's), with what it carries across.
  static std::uint64_t to_end(const Holding& holder);
  // Whether a message of its peer was made to give way within
  // kGaveWayBehind, as far as it was told.
  static bool peer_gave_way_lately(const Holding& holder, Clock::time_point now);
  // Whether, reading on at its recent pace, it would end its frame within
  // kStaysFrontFor.
  static bool ends_soon(const Holding& holder, const Standing& standing);
  // Whether it brings the pace it needs, over its window and now.
  static bool brings_needed_pace(const Standing& standing);
  // Whether it brought bytes within the last kFrontQuiet of its own time:
  // one quiet longer, whatever its last second says, may have stopped for
  // good (a burst, or a read carried across from the small part).
  static bool brought_lately(const Standing& standing);
  // Whether `holder` may be its part's front (rule 2).
  static bool may_lead(const Holding& holder, const Standing& standing);
  // The part's front: the one it had while that may lead, else the holder
  // that may lead and would reach its frame's end soonest; null when none.
  Holding* front(Pool& part, Clock::time_point now) REQUIRES(mutex_);
  // Whether the front found last still stands, unlooked at.
  static bool front_fresh(const Pool& part, Clock::time_point now);
  // The front front() would find now, not kept.
  static Holding* find_front(const Pool& part, Clock::time_point now);
  // The room kept for `holder` reading on (rule 2): what it would bring over
  // the next SenderPace::kRecent at its recent pace, to its frame's end;
  // none while it waits, gives way, crosses or holds nothing, once it
  // brought nothing for kFrontQuiet, or once it is judged and does not
  // bring the pace it needs.
  static std::uint64_t keep_for(const Holding& holder, Clock::time_point now);
  void forget_kept(Pool& part, const Holding& holding) REQUIRES(mutex_);
  // Looks again at what is kept for `holding`.
  void note_kept(Pool& part, const Holding& holding, Clock::time_point now) REQUIRES(mutex_);
  // What is kept for the holders of `part` ahead of place `before` in line,
  // `front` (kept its frame's end apart) aside.
  std::uint64_t kept_ahead(Pool& part, std::uint64_t before, const Holding* front,
                           Clock::time_point now) REQUIRES(mutex_);
  // The room kept for every holder of `part` reading on, found now.
  static std::vector<Kept> find_kept(const Pool& part, Clock::time_point now);
  // Whether the room kept found last still stands, unlooked at.
  static bool kept_fresh(const Pool& part, Clock::time_point now);
  // What `kept` holds for holders ahead of place `before`, `front` aside.
  static std::uint64_t kept_among(const std::vector<Kept>& kept, std::uint64_t before,
                                  const Holding* front);
  // How far past what it read `holding` is granted room: a quarter of
  // what came, within kReadAhead .. kMaxReadAhead, and for a sender slow
  // to read its last grant, what it brings in kReadAheadFor.
  static std::uint64_t read_ahead(const Holding& holding, const Ask& ask, Clock::duration own);
  // The room `waiter` waits for beyond what it holds.
  static std::uint64_t step(const Holding& waiter);
  // Whether `more` taken of `free` room would fill `part` past half.
  static bool past_half(const Pool& part, std::uint64_t free, std::uint64_t more);
  // What `holding` may take of `free` room: all but what is kept for the
  // front `first` (unless it is that holding) and `ahead`, for the holders
  // reading on ahead of it (rule 2).
  static std::uint64_t available_beside(const Holding& holding, std::uint64_t free,
                                        const Holding* first, std::uint64_t ahead);
  // Whether `available` lets a message step toward `more`: all of it, or
  // what it carries across and a read-ahead.
  static bool may_step(std::uint64_t available, std::uint64_t more, std::uint64_t carried);
  // Wakes the waiters of `part`, in line order, whose steps its free room
  // now lets them take, those woken before and not yet asked counted as
  // taking theirs; stops at the first that could not step (the front
  // aside, whom others may pass).
  void wake_waiters(Pool& part, Clock::time_point now, Calls& calls) REQUIRES(mutex_);
  // Whether a message ahead of `holding` in line, other than `front`, waits.
  static bool older_waits(const Pool& part, const Holding& holding, const Holding* front);
  // Messages crossing to the large part whose peer gave way lately, the
  // youngest first, marked as giving way until what they read past the
  // small part's size no longer keeps `lacking` from the small part; the
  // small part's room they give back.
  std::uint64_t shed_crossers(Clock::time_point now, std::uint64_t lacking,
                              std::vector<Victim>& victims) REQUIRES(mutex_);
  // Marks `holder` of `part` as giving way, to be told `why` once the lock
  // is let go.
  void mark_giving_way(Pool& part, Holding& holder, std::string why, Clock::time_point now,
                       std::vector<Victim>& victims) REQUIRES(mutex_);
  // The holders of `pool` that must give way so that its line gets room,
  // marked as giving way.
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
  // When a message of each peer was last made to give way.
  std::map<std::string, Clock::time_point> gave_way_ GUARDED_BY(mutex_);
};

}  // namespace qel::business
