#pragma once

// Room for WebSocket messages while they arrive, apart from the budgets
// handlers' holds and queued replies fill. The policy, all of it:
// 1. A message holds what it read and, from a frame's header on, the whole
//    frame (at a frame's end, as much again as its last): on the small part
//    if that frame ends it within kSmallMessage, else on the large one (a
//    declared stream's chunk: on its reservation).
// 2. Clients, keyed as the connection limiter keys them, share a part
//    max-min fairly by what each holds or waits for.
// 3. Free room goes to holders and messages waiting kGrace, then to new
//    ones; within each, to the client holding least, its messages in order.
//    The line's first, after kReclaimAfter, has its step kept if its client
//    is alone in the part, or is not slow (4a) and either waited kKeptAnyway
//    or those further over their share than it would be hold what it lacks.
// 4. A waiter kLastCall (at most a quarter of its time) before its deadline
//    gives way (1013); once a message waited kReclaimAfter, so do:
//    a. any message below kMinPace over SenderPace::kWindow, past kGrace
//       (its client is then slow for kPaceShedFor);
//    b. for the first waiter, its client not slow, that this lets step
//       beside the step kept: clients further over their share than it will
//       be, most over and youngest first; what they free is kept for both;
//    c. if not enough and no holder reads on, the youngest message of the
//       client most over (or least under) its share, one a kReclaimAfter.
// 5. The node's own waits stop a sender's clock; a whole message is never shed.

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
  // How long the line's first waiter waits before room is kept and taken
  // back for it: a message is answered or told 1013 within about a second.
  static constexpr auto kReclaimAfter = std::chrono::milliseconds(500);
  // How long the line's first waits before its step is kept even though
  // it would then hold more over its share than those it takes room from.
  static constexpr auto kKeptAnyway = std::chrono::seconds(30);
  // How often a part looks for room to take back while messages wait, and
  // how many clients' waiters in line it looks at.
  static constexpr auto kReclaimEvery = std::chrono::milliseconds(100);
  static constexpr int kClaimantsLooked = 16;
  // The least pace a message owes once kGrace of its own time has passed.
  static constexpr auto kGrace = std::chrono::seconds(5);
  // How long a client told to give way for its pace has no room kept for
  // it and takes none back (rules 3 and 4b).
  static constexpr auto kPaceShedFor = std::chrono::seconds(60);
  static constexpr std::uint64_t kMinPace = transport::SenderPace::kMinPace;
  // A waiter told 1013 this long before its deadline (at most a quarter of
  // the time from its first ask to it) has time to retry.
  static constexpr auto kLastCall = std::chrono::seconds(5);

  // An eighth of the node's buffer budget (at least 8 MiB) for small
  // messages, three eighths (at least two largest messages) for large ones.
  // No budget (0): no bound.
  static Sizes sizes_for(std::uint64_t node_budget);

  // What one connection's message holds or waits for. Owned by the
  // connection; the room touches it only through take and give_back, and
  // calls others' callbacks when it must take room back.
  struct Holding {
    // Set once by the owner before the first take: the client's address
    // (empty: a client of its own).
    std::string peer;
    // Set once by the owner before the first take; any thread. The sender's
    // pace on the message being received; unset: never judged.
    std::function<transport::SenderPace::Reading(Clock::time_point now)> pace;
    // Closes the connection with 1013 if `message` is still being received.
    std::function<void(std::uint64_t message, const std::string& why)> give_way;
    // The room the message waits for is free now: it should ask again at
    // once. Called on the thread of the give_back that freed it, never
    // under the room's lock; the holding may be gone by then. Unset: it
    // only asks again on its own.
    std::function<void()> wake;

    // The message is drawn on a stream's reservation.
    bool on_stream() const { return drawn_on_stream; }

   private:
    friend class ReceivingRoom;
    enum class Part { none, small, large };
    Part part = Part::none;
    std::string client;         // its client's key in the part
    std::uint64_t seq = 0;      // arrival order; 0: not in a part
    std::uint64_t message = 0;  // the session's number for the message
    std::uint64_t held = 0;
    std::uint64_t wanted = 0;   // room it waits for, in all
    std::uint64_t frame_from = 0;  // where its current frame began
    std::uint64_t frame = 0;       // its last frame's length
    Clock::time_point deadline{};
    Clock::time_point entered{};        // its first ask
    Clock::time_point waiting_since{};  // epoch: not waiting
    bool giving_way = false;
    bool woken = false;  // woken and not yet asked again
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
  // What each part has free now.
  Sizes free() const EXCLUDES(mutex_);

 private:
  using Part = Holding::Part;
  struct Client {
    std::uint64_t held = 0;
    std::set<std::uint64_t> waiting;  // its waiters' seqs
    std::uint64_t messages = 0;
  };
  struct Pool {
    std::uint64_t size = 0;
    std::uint64_t used = 0;
    std::map<std::uint64_t, Holding*> holders;  // by seq
    std::map<std::string, Client> clients;
    Clock::time_point last_reclaim{};
    Clock::time_point last_stuck{};
    // Clients told to give way for their pace (rules 3 and 4b), and when.
    std::map<std::string, Clock::time_point> slow;
    // The line's first waiter as found last if room is kept for it (see
    // kept_for), else null.
    Holding* first = nullptr;
    // The waiter room was last taken back for, and when: its step is kept
    // until it steps, for kReclaimAfter at most, so the room goes to it and
    // not to one ahead of it in line.
    Holding* claimant = nullptr;
    Clock::time_point claimed{};
    // The line's first whose step that claim freed as well: kept beside the
    // claimant's, then, once the claimant stepped, as the line's first.
    Holding* covered = nullptr;
    Clock::time_point first_found{};
  };
  // Told once the room's lock is let go: the holding may be gone by then.
  struct Calls {
    struct Victim {
      std::function<void(std::uint64_t message, const std::string& why)> give_way;
      std::uint64_t message = 0;
      std::string why;
    };
    std::vector<Victim> victims;
    std::vector<std::function<void()>> wakes;
    void run() const;
  };

  Pool& pool(Part part) REQUIRES(mutex_) { return part == Part::small ? small_ : large_; }
  static std::uint64_t free_in(const Pool& part);
  // What is free in `part` and what its messages giving way hold.
  static std::uint64_t coming(const Pool& part);
  static std::uint64_t step(const Holding& waiter);
  static bool waiting(const Holding& holding) { return holding.waiting_since != Clock::time_point{}; }
  void enter(Holding& holding, const Ask& ask, Clock::time_point now) REQUIRES(mutex_);
  void leave(Holding& holding) REQUIRES(mutex_);
  void wait(Pool& part, Holding& holding, Clock::time_point now) REQUIRES(mutex_);
  void stop_waiting(Pool& part, Holding& holding) REQUIRES(mutex_);
  // No room is kept for `holding` any more: it stepped or left.
  static void unkeep(Pool& part, const Holding& holding);
  // The room kept in `part` from `asker` (rules 3 and 4b).
  static std::uint64_t kept_from(Pool& part, const Holding& asker, Clock::time_point now);
  // The waiters of `part` in the order room goes to them (rule 3).
  static std::vector<Holding*> line(const Pool& part, Clock::time_point now);
  // The line's first waiter once it waited kReclaimAfter, if room is kept
  // for it (rule 3). Null when there is none. Looked for again at most
  // every kReclaimEvery.
  static Holding* kept_for(Pool& part, Clock::time_point now);
  // The first of `order` if room may be kept for it (rule 3), else null.
  static Holding* keeps_room(const Pool& part, const std::vector<Holding*>& order,
                             Clock::time_point now);
  // The share of `part` of each client holding or waiting for room (rule 2).
  static std::map<std::string, double> shares(const Pool& part);
  // How far `client` holds more than its share (negative: less).
  static double over_share(const std::map<std::string, double>& held,
                           const std::map<std::string, double>& share, const std::string& client);
  // What each client holds in `part`, less what gives way.
  static std::map<std::string, double> held_by_client(const Pool& part);
  // The youngest message of the client most over (or least under) its
  // `share`, of those over it by more than `above`, by what each `held`;
  // never `spared`, a whole message or one holding nothing. Null when there
  // is none.
  static Holding* youngest_most_over(const Pool& part, const std::map<std::string, double>& held,
                                     const std::map<std::string, double>& share,
                                     const Holding& spared, double above, Clock::time_point now);
  // Whether `client` was told to give way for its pace within kPaceShedFor.
  static bool shed_for_pace(const Pool& part, const std::string& client, Clock::time_point now);
  // Whether the message is whole (its handler or parse holds it).
  static bool whole(const Holding& holder, Clock::time_point now);
  // Whether it brings less than the least pace (rule 4a).
  static bool below_floor(const Holding& holder, Clock::time_point now);
  void wake_waiters(Pool& part, Clock::time_point now, Calls& calls) REQUIRES(mutex_);
  void mark_giving_way(Holding& holder, std::string why, Calls& calls) REQUIRES(mutex_);
  // Rule 4 and the last call, for the line of `part`.
  void reclaim(Pool& part, Clock::time_point now, Calls& calls) REQUIRES(mutex_);

  const std::uint64_t max_chunk_data_bytes_;
  const std::function<Clock::time_point()> clock_;
  mutable telemetry::Mutex mutex_;
  Pool small_ GUARDED_BY(mutex_);
  Pool large_ GUARDED_BY(mutex_);
  std::uint64_t arrivals_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qel::business
