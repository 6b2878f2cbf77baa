#pragma once

// What one connection may hold open at once: batches and streams, bytes
// buffered in memory and bytes staged on disk, and items per batch. Write
// batches, read batches and appends share one budget per connection, so a
// client cannot pin unbounded memory or disk by opening more of them.

#include <cstdint>
#include <memory>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

struct SessionBudgetLimits {
  std::uint32_t max_open_streams = 256;
  std::uint64_t max_buffered_bytes = 1073741824;   // 1 GiB
  std::uint64_t max_staged_bytes = 17179869184;    // 16 GiB
  std::uint32_t max_batch_items = 10000;
};

struct SessionBudgetUsage {
  std::uint32_t open_streams = 0;
  std::uint64_t buffered_bytes = 0;
  std::uint64_t staged_bytes = 0;
};

// Thread-safe: one mutex, held only inside each call. Held by shared pointer
// by the session state and by every claim taken on it.
class SessionBudget {
 public:
  explicit SessionBudget(SessionBudgetLimits limits) : limits_(limits) {}
  SessionBudget(const SessionBudget&) = delete;
  SessionBudget& operator=(const SessionBudget&) = delete;

  const SessionBudgetLimits& limits() const { return limits_; }
  // False when a batch of `items` items is over the per-batch limit.
  bool items_allowed(std::uint64_t items) const { return items <= limits_.max_batch_items; }
  SessionBudgetUsage usage() const EXCLUDES(mutex_);

  // Each try_ call takes the amount and returns true, or takes nothing and
  // returns false when the amount would pass its limit. The matching
  // release_ gives back at most what is held (a stray release cannot free
  // room another claim holds beyond zero).
  bool try_open_stream() EXCLUDES(mutex_);
  void release_stream() EXCLUDES(mutex_);
  bool try_add_buffered(std::uint64_t bytes) EXCLUDES(mutex_);
  void release_buffered(std::uint64_t bytes) EXCLUDES(mutex_);
  bool try_add_staged(std::uint64_t bytes) EXCLUDES(mutex_);
  void release_staged(std::uint64_t bytes) EXCLUDES(mutex_);

 private:
  const SessionBudgetLimits limits_;
  mutable telemetry::Mutex mutex_;
  SessionBudgetUsage usage_ GUARDED_BY(mutex_);
};

// One stream's share of a connection's budget: its open slot and the bytes
// it buffers or stages. Everything it holds goes back when it is destroyed,
// so a stream record that holds a claim releases its share on every path
// (final reply, pruning, connection close). Not thread-safe: used by the
// one record that owns it, under that record's own serialisation.
class BudgetClaim {
 public:
  BudgetClaim() = default;
  ~BudgetClaim();
  BudgetClaim(BudgetClaim&& other) noexcept;
  BudgetClaim& operator=(BudgetClaim&& other) noexcept;
  BudgetClaim(const BudgetClaim&) = delete;
  BudgetClaim& operator=(const BudgetClaim&) = delete;

  // Takes one open slot of `budget`; an empty (invalid) claim when the
  // connection already has its maximum open. A null budget gives a valid
  // claim that counts nothing (no limits).
  static BudgetClaim open(std::shared_ptr<SessionBudget> budget);

  bool valid() const { return valid_; }
  bool add_buffered(std::uint64_t bytes);
  void release_buffered(std::uint64_t bytes);
  bool add_staged(std::uint64_t bytes);
  void release_staged(std::uint64_t bytes);
  std::uint64_t buffered_bytes() const { return buffered_; }
  std::uint64_t staged_bytes() const { return staged_; }
  // Gives everything back now; the claim is then invalid.
  void reset();

 private:
  std::shared_ptr<SessionBudget> budget_;
  bool valid_ = false;
  std::uint64_t buffered_ = 0;
  std::uint64_t staged_ = 0;
};

}  // namespace qel::business
