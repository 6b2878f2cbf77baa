#pragma once

// The request state of one WebSocket connection: the batches and append
// streams the client has opened on it. Created when the connection opens,
// held by the session registry under the session id, dropped when the
// connection closes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "business/append_batch_stream.h"
#include "business/append_stream.h"
#include "business/block_change_order.h"
#include "business/peer_trust.h"
#include "business/read_batch_stream.h"
#include "business/remembered_ids.h"
#include "business/session_budget.h"
#include "business/write_batch_stream.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

// Held only by shared pointer (the registry's entry plus any completion that
// still works on the state), so a completion that arrives after the
// connection closed finds a live, if orphaned, state.
//
// Serialisation: `mutex` guards the four maps and the finished read batch
// ids. Requests and frames arrive on
// the session's strand, but relay and storage completions run on any I/O
// thread, so every reader or writer of a map takes the mutex, whichever
// thread it runs on. Hold it only to look up, insert, move out or erase;
// never while calling the relay, the store or the session. Streams kept by
// shared pointer are then used outside the lock by whoever holds them.
// `session_id`, `remote_address`, `budget` and `peer_trust` are fixed at
// construction and need no lock.
struct SessionState {
  // A null `budget` gets one with the default limits. `node_stopped`: see
  // BlockChangeOrder.
  SessionState(std::string session_id, std::string remote_address,
               std::shared_ptr<SessionBudget> budget = nullptr, PeerTrust peer_trust = {},
               std::shared_ptr<const std::atomic<bool>> node_stopped = nullptr)
      : change_order(std::move(node_stopped)),
        session_id(std::move(session_id)),
        remote_address(std::move(remote_address)),
        budget(budget ? std::move(budget)
                      : std::make_shared<SessionBudget>(SessionBudgetLimits{})),
        peer_trust(std::move(peer_trust)) {}

  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Erases every stream opened more than `max_age_seconds` ago (strictly:
  // one exactly that old stays), in write_batches, read_batches,
  // append_streams and append_batches, by creation time, not last activity.
  // For the shared-pointer maps only the map's reference goes; an entry
  // holding an empty pointer stays. Takes `mutex`; call without it held.
  void prune_stale(std::int64_t max_age_seconds) EXCLUDES(mutex);
  void prune_stale(std::int64_t max_age_seconds, std::chrono::steady_clock::time_point now)
      EXCLUDES(mutex);

  // Whether this connection used `batch_id` for a read batch: one still held
  // or one of the last kRememberedReadBatches that ended. Takes `mutex`.
  bool read_batch_id_used(const std::string& batch_id) EXCLUDES(mutex);
  // A read batch that ended (completed, or its nonce refused) leaves the map
  // and only its id is remembered; nothing happens unless the map holds this
  // very record under its id. Takes `mutex`.
  void retire_read_batch(const std::shared_ptr<ReadBatchStream>& stream) EXCLUDES(mutex);

  // Finished read batch ids kept per connection; older ones are forgotten
  // and may be used again.
  static constexpr std::size_t kRememberedReadBatches = 1024;

  // The order this connection's changes reach the store in, per block;
  // locks on its own.
  BlockChangeOrder change_order;

  telemetry::Mutex mutex;
  // Keyed by batch id, except append_streams (by block id).
  std::unordered_map<std::string, std::shared_ptr<WriteBatchStream>> write_batches GUARDED_BY(mutex);
  std::unordered_map<std::string, std::shared_ptr<ReadBatchStream>> read_batches GUARDED_BY(mutex);
  std::unordered_map<std::string, std::shared_ptr<AppendStream>> append_streams GUARDED_BY(mutex);
  std::unordered_map<std::string, std::shared_ptr<AppendBatchStream>> append_batches GUARDED_BY(mutex);
  RememberedIds finished_read_batches GUARDED_BY(mutex){kRememberedReadBatches};

  const std::string session_id;
  const std::string remote_address;
  // What the connection's open streams may hold; thread-safe on its own.
  const std::shared_ptr<SessionBudget> budget;
  // Whether the connection may use the sync actions beyond the announcements.
  const PeerTrust peer_trust;
};

}  // namespace qel::business
