#pragma once

// The request state of one WebSocket connection: the batches and append
// streams the client has opened on it. Created when the connection opens,
// held by the session registry under the session id, dropped when the
// connection closes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qel::business {

// Stream records kept in the maps below. Each carries the steady-clock time
// at which it was opened; the batch and append handlers add the rest of
// their fields here as they are built.
struct WriteBatchStream {
  std::chrono::steady_clock::time_point created_at{};
};

struct ReadBatchStream {
  std::chrono::steady_clock::time_point created_at{};
};

struct AppendStream {
  std::chrono::steady_clock::time_point created_at{};
};

struct AppendBatchStream {
  std::chrono::steady_clock::time_point created_at{};
};

// Held only by shared pointer (the registry's entry plus any completion that
// still works on the state), so a completion that arrives after the
// connection closed finds a live, if orphaned, state.
//
// Serialisation: `mutex` guards the four maps. Requests and frames arrive on
// the session's strand, but relay and storage completions run on any I/O
// thread, so every reader or writer of a map takes the mutex, whichever
// thread it runs on. Hold it only to look up, insert, move out or erase;
// never while calling the relay, the store or the session. Streams kept by
// shared pointer are then used outside the lock by whoever holds them.
// `session_id` and `remote_address` are fixed at construction and need no
// lock.
struct SessionState {
  SessionState(std::string session_id, std::string remote_address)
      : session_id(std::move(session_id)), remote_address(std::move(remote_address)) {}

  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Erases every stream opened more than `max_age_seconds` ago (strictly:
  // one exactly that old stays), in write_batches, read_batches,
  // append_streams and append_batches, by creation time, not last activity.
  // For the shared-pointer maps only the map's reference goes; an entry
  // holding an empty pointer stays. Takes `mutex`; call without it held.
  void prune_stale(std::int64_t max_age_seconds);
  void prune_stale(std::int64_t max_age_seconds, std::chrono::steady_clock::time_point now);

  std::mutex mutex;
  // Guarded by mutex.
  std::unordered_map<std::string, WriteBatchStream> write_batches;               // batch id
  std::unordered_map<std::string, std::shared_ptr<ReadBatchStream>> read_batches;  // batch id
  std::unordered_map<std::string, AppendStream> append_streams;                  // block id
  std::unordered_map<std::string, std::shared_ptr<AppendBatchStream>> append_batches;  // batch id

  const std::string session_id;
  const std::string remote_address;
};

}  // namespace qel::business
