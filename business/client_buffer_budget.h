#pragma once

// Bytes the node holds for all its clients at once, against one node-wide
// limit: the connections' own budgets bound one connection, this bounds
// their sum, so opening more connections cannot buy more memory.
//
// The limit is shared max-min fairly by client (its address, as the
// connection limiter keys clients) and, within a client's share, by
// connection. While the limit has room anyone takes it. Once it has none,
// an ask within its client's and its connection's share is granted all the
// same (the bytes of those over their shares are not taken back, but those
// clients take no more), and any other is refused. So a client holding what
// others need cannot make their requests fail.
//
// Bytes that can wait (a read batch's bodies, a stream's reads: "yielding")
// take at most half the limit together, shared the same way among the
// clients that hold or wait for them: past it, and past its share while
// others wait, such an ask is refused and its caller waits (see Wait) instead
// of refusing its client; one larger than the half takes it once it is
// empty. The other half stays for requests. Waits are served in the order
// they began: room that only fits goes to the earliest (a later one takes
// it only within its share), so two waits that cannot both fit are not
// left waiting on each other.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

// Thread-safe: one mutex for what clients hold and wait for; the
// unattributed total is an atomic, so the outbound queues' counting takes
// no lock while nothing waits.
class ClientBufferBudget : public std::enable_shared_from_this<ClientBufferBudget> {
 public:
  // Who holds bytes: the client's address key and the connection's id.
  struct Holder {
    std::string address;
    std::string connection;
  };
  enum class Kind { request, yielding };

  explicit ClientBufferBudget(std::uint64_t limit) : limit_(limit) {}
  ClientBufferBudget(const ClientBufferBudget&) = delete;
  ClientBufferBudget& operator=(const ClientBufferBudget&) = delete;

  // Bytes no client is named for (replies queued).
  // Takes `bytes` and returns true, or takes nothing and returns false
  // when the node's total would pass the limit.
  bool try_reserve(std::uint64_t bytes);
  // Counts `bytes` even past the limit: for bytes already held that cannot
  // be refused (a reply being sent). Later reservations see them.
  void add(std::uint64_t bytes);
  // Gives back at most what is held, then wakes the waits that now fit
  // (see wait). Lock-free while nothing waits.
  void release(std::uint64_t bytes);

  // Bytes of `holder`: granted as the header says, or nothing taken and
  // false.
  bool try_reserve(const Holder& holder, std::uint64_t bytes, Kind kind) EXCLUDES(mutex_);
  // Gives back at most what `holder` holds of `kind`, then wakes the waits
  // that now fit (see wait).
  void release(const Holder& holder, std::uint64_t bytes, Kind kind) EXCLUDES(mutex_);
  // Whether others than `holder` need room: one waits for it, or the
  // node's total is past the limit (asks within their shares took it).
  bool needed_by_others(const Holder& holder) const EXCLUDES(mutex_);
  // Whether a yielding ask of `bytes` would be granted now (nothing taken).
  bool would_grant(const Holder& holder, std::uint64_t bytes) const EXCLUDES(mutex_);

  // A yielding ask that waits: while it lives, its bytes count among its
  // client's demands, so those over their shares make way for it. Any
  // thread; destroyed when the ask is granted or given up.
  class Wait {
   public:
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    friend class ClientBufferBudget;
    Wait(std::shared_ptr<ClientBufferBudget> budget, std::uint64_t ticket)
        : budget_(std::move(budget)), ticket_(ticket) {}
    const std::shared_ptr<ClientBufferBudget> budget_;
    const std::uint64_t ticket_;
  };
  // Create the budget with std::make_shared to wait. `wake` (may be empty)
  // is called once: at once when the ask would be granted already, else
  // by the release or the end of another wait that makes room for it (the
  // waits looked at in the order they began, each as try_reserve would
  // judge it, with those woken before it counted as taken), or by
  // wake_all. It runs on that call's thread, maybe under its caller's
  // locks: it should only post its work. Once woken, the ask's bytes stay
  // promised to it until the Wait goes: other asks see them as taken.
  std::unique_ptr<Wait> wait(const Holder& holder, std::uint64_t bytes,
                             std::function<void()> wake = {}) EXCLUDES(mutex_);
  // Wakes every wait of `holder`'s connection now (the connection ended).
  void wake_all(const Holder& holder) EXCLUDES(mutex_);

  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  // The part yielding bytes may take together.
  std::uint64_t yielding_limit() const { return limit_ / 2; }
  // What `address`'s connections hold, of both kinds.
  std::uint64_t held_by(const std::string& address) const EXCLUDES(mutex_);

 private:
  struct Held {
    std::uint64_t request = 0;
    std::uint64_t yielding = 0;
  };
  struct Waiting {
    Holder holder;
    std::uint64_t bytes = 0;
    std::function<void()> wake;
    bool woken = false;  // its bytes are promised to it
  };
  using Wakes = std::vector<std::function<void()>>;
  static bool same_connection(const Holder& a, const Holder& b) {
    return a.connection == b.connection && a.address == b.address;
  }

  // What is held (of a kind) and waited for, by address and, within each
  // address, by connection; and the waits by connection.
  struct Demands {
    std::map<std::string, std::uint64_t> by_address;
    std::map<std::string, std::map<std::string, std::uint64_t>> by_connection;
    std::map<std::pair<std::string, std::string>, std::uint64_t> waits;
  };
  Demands demands(Kind kind) const REQUIRES(mutex_);
  // Whether `holder`'s demand with `bytes` more is within its client's
  // max-min share of `bound`, and its connection's within that share; its
  // connection's own waits are the ask itself. Looked at in `demands` (of
  // `kind`), gathered once for many asks.
  bool within_share(const Demands& demands, const Holder& holder, std::uint64_t bytes,
                    Kind kind) const;
  bool within_share(const Holder& holder, std::uint64_t bytes, Kind kind) const REQUIRES(mutex_) {
    return within_share(demands(kind), holder, bytes, kind);
  }
  // Whether yielding `bytes` fit in the room left, counting what is
  // promised to others' woken waits as taken.
  bool fits_yielding(const Holder& holder, std::uint64_t bytes) const REQUIRES(mutex_);
  bool grants(const Holder& holder, std::uint64_t bytes, Kind kind) const REQUIRES(mutex_);
  // Whether a wait of another connection, not woken, began before `place`
  // (a ticket; `holder`'s own earliest wait when it has one).
  bool waited_for_before(const Holder& holder, std::uint64_t place) const REQUIRES(mutex_);
  bool others_wait(const Holder& holder) const REQUIRES(mutex_);
  // Gives bytes back to the total; no lock.
  void give_back(std::uint64_t bytes);
  // Marks the waits that would be granted now as woken, in the order they
  // began, and returns their wakes, to call once the mutex is released.
  // Shares are looked at only when `shares_changed` (something attributed
  // was given back, or a wait ended): the total alone moves no share.
  Wakes wake_fitting(bool shares_changed) REQUIRES(mutex_);
  void mark_woken(Waiting& waiting, Wakes& wakes) REQUIRES(mutex_);
  void end_wait(std::uint64_t ticket) EXCLUDES(mutex_);
  static void call(Wakes wakes);

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  mutable telemetry::Mutex mutex_;
  // By address, then by connection; entries holding nothing are erased.
  std::map<std::string, std::map<std::string, Held>> held_ GUARDED_BY(mutex_);
  std::uint64_t yielding_held_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, Waiting> waiting_ GUARDED_BY(mutex_);
  std::uint64_t last_ticket_ GUARDED_BY(mutex_) = 0;
  // The bytes of the woken waits.
  std::uint64_t promised_ GUARDED_BY(mutex_) = 0;
  // Waits not woken yet, read without the lock: a release of the total
  // looks for room only while there are some. Changed under the mutex.
  std::atomic<std::size_t> unwoken_{0};
};

}  // namespace qel::business
