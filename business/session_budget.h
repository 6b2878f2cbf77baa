#pragma once

// What one connection may hold open at once: batches and streams, bytes
// buffered in memory and bytes staged on disk, and items per batch. Write
// batches, read batches and appends share one budget per connection, so a
// client cannot pin unbounded memory or disk by opening more of them; every
// connection's bytes also draw on the node-wide bounds, so neither can more
// connections.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "business/client_buffer_budget.h"
#include "business/staging_space.h"
#include "protocol/error_code.h"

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

// The node-wide bounds every connection's budget also draws on, shared by
// all connections. A null member applies no node-wide bound.
struct NodeBudgets {
  std::shared_ptr<ClientBufferBudget> buffered;
  std::shared_ptr<StagingSpace> staged;
};

// How a request for bytes ended: granted, or refused by the connection's
// own limit or by the node-wide one.
enum class BudgetVerdict { granted, over_connection, over_node };

// The refusal a verdict other than granted answers with: the connection's
// limit is BATCH_LIMIT_EXCEEDED (the client asked for too much), the node's
// SERVICE_UNAVAILABLE (the node is full; retry later).
protocol::ErrorCode budget_refusal_code(BudgetVerdict verdict);
// {"reason": ...} naming what was over its bound: `what` ("buffered bytes"
// or "staged bytes") and whose bound.
nlohmann::json budget_refusal_details(BudgetVerdict verdict, const char* what);

// Thread-safe: one mutex, held only inside each call (the node-wide bounds
// are taken under it, never the other way round). Held by shared pointer by
// the session state and by every claim taken on it.
class SessionBudget {
 public:
  using Kind = ClientBufferBudget::Kind;
  // `holder` names the connection and its client on the node's buffered
  // budget (its fair shares).
  explicit SessionBudget(SessionBudgetLimits limits, NodeBudgets node = {},
                         ClientBufferBudget::Holder holder = {})
      : limits_(limits), node_(std::move(node)), holder_(std::move(holder)) {}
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
  // Bytes are taken from the connection and the node together, or from
  // neither. `kind` says whether the node may make them wait (see
  // ClientBufferBudget).
  BudgetVerdict try_add_buffered(std::uint64_t bytes, Kind kind = Kind::request)
      EXCLUDES(mutex_);
  void release_buffered(std::uint64_t bytes, Kind kind = Kind::request) EXCLUDES(mutex_);
  // Whether other clients need the node's buffered room now (false
  // without a node bound): see ClientBufferBudget::needed_by_others.
  bool node_needed_by_others() const;
  // A wait for the node's room for yielding `bytes`, counted among this
  // client's demands meanwhile; `wake` as ClientBufferBudget::wait calls it.
  // Null, `wake` dropped uncalled, when there is nothing to wait for: no
  // node bound, or the connection has ended (end_waits).
  std::unique_ptr<ClientBufferBudget::Wait> wait_for_node(std::uint64_t bytes,
                                                          std::function<void()> wake)
      EXCLUDES(mutex_);
  // The connection has ended: its waits for the node's room are woken now
  // (to give up), and none begins later.
  void end_waits() EXCLUDES(mutex_);
  BudgetVerdict try_add_staged(std::uint64_t bytes) EXCLUDES(mutex_);
  void release_staged(std::uint64_t bytes) EXCLUDES(mutex_);

 private:
  const SessionBudgetLimits limits_;
  const NodeBudgets node_;
  const ClientBufferBudget::Holder holder_;
  mutable telemetry::Mutex mutex_;
  SessionBudgetUsage usage_ GUARDED_BY(mutex_);
  bool waits_ended_ GUARDED_BY(mutex_) = false;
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
  // claim that counts nothing (no limits). Its buffered bytes are of `kind`.
  static BudgetClaim open(std::shared_ptr<SessionBudget> budget,
                          SessionBudget::Kind kind = SessionBudget::Kind::request);
  // A valid claim on `budget` that takes no open slot: the bytes of a single
  // request, which is no stream. A null budget counts nothing.
  static BudgetClaim for_bytes(std::shared_ptr<SessionBudget> budget);

  bool valid() const { return valid_; }
  const std::shared_ptr<SessionBudget>& budget() const { return budget_; }
  // Takes `bytes` more; an invalid claim is refused as over the connection.
  BudgetVerdict reserve_buffered(std::uint64_t bytes);
  BudgetVerdict reserve_staged(std::uint64_t bytes);
  // Makes the claim hold at least `total` buffered bytes, taking only the
  // difference: a stream that reserved its declared size at its opening
  // takes nothing more until it passes it.
  BudgetVerdict cover_buffered(std::uint64_t total);
  bool add_buffered(std::uint64_t bytes) {
    return reserve_buffered(bytes) == BudgetVerdict::granted;
  }
  bool add_staged(std::uint64_t bytes) { return reserve_staged(bytes) == BudgetVerdict::granted; }
  void release_buffered(std::uint64_t bytes);
  void release_staged(std::uint64_t bytes);
  std::uint64_t buffered_bytes() const { return buffered_; }
  std::uint64_t staged_bytes() const { return staged_; }
  // Gives everything back now; the claim is then invalid.
  void reset();

 private:
  std::shared_ptr<SessionBudget> budget_;
  SessionBudget::Kind kind_ = SessionBudget::Kind::request;
  bool valid_ = false;
  bool holds_slot_ = false;
  std::uint64_t buffered_ = 0;
  std::uint64_t staged_ = 0;
};

}  // namespace qel::business
