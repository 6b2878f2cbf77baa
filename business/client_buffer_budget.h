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
// empty. The other half stays for requests.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

// Thread-safe: one mutex for what clients hold; the unattributed total is
// an atomic, so the outbound queues' counting takes no lock.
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
  // Gives back at most what is held.
  void release(std::uint64_t bytes);

  // Bytes of `holder`: granted as the header says, or nothing taken and
  // false.
  bool try_reserve(const Holder& holder, std::uint64_t bytes, Kind kind) EXCLUDES(mutex_);
  // Gives back at most what `holder` holds of `kind`.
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
  // Create the budget with std::make_shared to wait.
  std::unique_ptr<Wait> wait(const Holder& holder, std::uint64_t bytes) EXCLUDES(mutex_);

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
  };
  // Whether `holder`'s demand with `bytes` more is within its client's
  // max-min share of `bound`, and its connection's within that share.
  bool within_share(const Holder& holder, std::uint64_t bytes, Kind kind) const REQUIRES(mutex_);
  bool grants(const Holder& holder, std::uint64_t bytes, Kind kind) const REQUIRES(mutex_);
  bool others_wait(const Holder& holder) const REQUIRES(mutex_);
  void end_wait(std::uint64_t ticket) EXCLUDES(mutex_);

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  mutable telemetry::Mutex mutex_;
  // By address, then by connection; entries holding nothing are erased.
  std::map<std::string, std::map<std::string, Held>> held_ GUARDED_BY(mutex_);
  std::uint64_t yielding_held_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, Waiting> waiting_ GUARDED_BY(mutex_);
  std::uint64_t last_ticket_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qel::business
