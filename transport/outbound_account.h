#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::transport {

// The bytes one connection holds for its client: messages handed to the
// session and not yet written, plus what handlers keep to send later (a read
// batch's block bodies, through OutboundClaim). Bounded so that a client that
// stops reading cannot make the node buffer without limit. Also bounds the
// replies in the making that hold a file open (slots: a read from the
// moment its block is read until its reply is written or built whole).
//
// Thread-safe: one mutex, never held while calling out.
// Held by shared pointer by the session and by every claim taken on it, so
// it outlives whichever goes last.
class OutboundAccount {
 public:
  // Told of every change of the bytes held, on the thread that made it: a
  // positive delta before bytes are counted (false refuses them, as a full
  // account would; a refused delta is never given back), a negative one after
  // bytes are given back; a delta of 0 asks, changing nothing, whether the
  // node's total is within its budget. Lets the node keep one total over all
  // connections. Must not call back into the account or its session.
  using Hook = std::function<bool(std::int64_t delta)>;

  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

  // Slots one connection has by default: a reply being written and the
  // next one read meanwhile.
  static constexpr std::uint32_t kDefaultSlots = 2;

  // `max_waiting` bounds the reservations that wait for room.
  explicit OutboundAccount(std::uint64_t max_bytes = kUnbounded, Hook hook = {},
                           std::size_t max_waiting = 1024,
                           std::uint32_t max_slots = kDefaultSlots)
      : max_bytes_(max_bytes),
        max_waiting_(max_waiting),
        max_slots_(max_slots),
        hook_(std::move(hook)) {}
  // Gives back to the hook whatever is still counted.
  ~OutboundAccount();
  OutboundAccount(const OutboundAccount&) = delete;
  OutboundAccount& operator=(const OutboundAccount&) = delete;

  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t held() const EXCLUDES(mutex_);
  // Whether the hook says the node's total is within its budget (true
  // without a hook). Any thread.
  bool node_within_budget() const { return !hook_ || hook_(0); }

  // True when `bytes` more would stay within `ceiling` (at most max_bytes).
  // An account holding nothing takes any one amount, so a single message
  // larger than the bound still goes out to a client that reads.
  bool fits(std::uint64_t bytes, std::uint64_t ceiling = kUnbounded) const EXCLUDES(mutex_);
  // Counts `bytes` and returns true when they fit (see fits) and the hook
  // agrees; otherwise counts nothing and returns false.
  bool try_add(std::uint64_t bytes, std::uint64_t ceiling = kUnbounded) EXCLUDES(mutex_);
  // Counts `bytes` whatever the bound says (the hook is told, not asked).
  void force_add(std::uint64_t bytes) EXCLUDES(mutex_);
  // Gives back bytes counted before, then starts the waiting reservations
  // that now fit, in the order they were asked, on this thread.
  void release(std::uint64_t bytes) EXCLUDES(mutex_);

  // Counts `bytes` for a reply not built yet and runs `start`: inside the
  // call when they fit now, else once enough was given back (see release:
  // on that thread, maybe under its caller's locks, so `start` should only
  // post its work).
  // From then on the caller owns the bytes: it gives them back or passes
  // them on to its message (WsSession::send_text). False, counting nothing
  // and dropping `start`, when max_waiting reservations already wait or the
  // hook refuses.
  // With `slot`, the reservation also takes one of the slots and waits,
  // as one that does not fit, while all are taken; the caller gives it
  // back with release_slot.
  bool reserve(std::uint64_t bytes, std::function<void()> start, bool slot = false)
      EXCLUDES(mutex_);
  // Gives back a slot, then starts the waiting reservations that now fit,
  // as release does.
  void release_slot() EXCLUDES(mutex_);
  std::uint32_t slots_taken() const EXCLUDES(mutex_);
  // Drops the waiting reservations (the connection ends: they would never
  // run, and their callbacks may hold the session).
  void drop_waiting() EXCLUDES(mutex_);

 private:
  struct Waiting {
    std::uint64_t bytes;
    std::function<void()> start;
    bool slot = false;
  };

  static bool within(std::uint64_t held, std::uint64_t bytes, std::uint64_t limit) {
    return held == 0 || (bytes <= limit && held <= limit - bytes);
  }
  bool startable(std::uint64_t bytes, bool slot) const REQUIRES(mutex_) {
    return within(held_, bytes, max_bytes_) && (!slot || slots_ < max_slots_);
  }
  // Gives back to the hook and starts what take_startable took.
  void start_all(std::deque<Waiting> startable);
  // Takes the waiting reservations that fit now, in order.
  std::deque<Waiting> take_startable() REQUIRES(mutex_);

  const std::uint64_t max_bytes_;
  const std::size_t max_waiting_;
  const std::uint32_t max_slots_;
  const Hook hook_;
  mutable telemetry::Mutex mutex_;
  std::uint64_t held_ GUARDED_BY(mutex_) = 0;
  std::uint32_t slots_ GUARDED_BY(mutex_) = 0;
  std::deque<Waiting> waiting_ GUARDED_BY(mutex_);
};

// Bytes a handler holds on a connection's account for data it will send
// later. Whatever it holds goes back when it is destroyed. Not thread-safe:
// used under the owning record's own serialisation.
class OutboundClaim {
 public:
  OutboundClaim() = default;
  explicit OutboundClaim(std::shared_ptr<OutboundAccount> account)
      : account_(std::move(account)) {}
  ~OutboundClaim() { reset(); }
  OutboundClaim(OutboundClaim&& other) noexcept;
  OutboundClaim& operator=(OutboundClaim&& other) noexcept;
  OutboundClaim(const OutboundClaim&) = delete;
  OutboundClaim& operator=(const OutboundClaim&) = delete;

  // As OutboundAccount::try_add; a claim without an account takes anything.
  bool add(std::uint64_t bytes, std::uint64_t ceiling = OutboundAccount::kUnbounded);
  // Gives back at most what the claim holds.
  void release(std::uint64_t bytes);
  std::uint64_t held() const { return held_; }
  // Gives everything back now.
  void reset();

 private:
  std::shared_ptr<OutboundAccount> account_;
  std::uint64_t held_ = 0;
};

}  // namespace qel::transport
