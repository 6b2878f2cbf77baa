#pragma once

// The node's map from WebSocket session id to that connection's request
// state, from the session-open callback to the close callback.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "business/session_state.h"
#include "transport/ws_session.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::app {

// Thread-safe: one mutex, held only inside each call and never while calling
// out. Held by shared pointer by every callback that uses it.
class SessionRegistry {
 public:
  using StatePointer = std::shared_ptr<business::SessionState>;

  SessionRegistry() = default;
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // The state under `session_id`, or null.
  StatePointer find(const std::string& session_id) const EXCLUDES(mutex_);
  // Stores `state` and the connection it belongs to under `session_id`,
  // replacing (and releasing) any earlier entry under that id.
  void insert(const std::string& session_id, StatePointer state,
              std::weak_ptr<transport::WsSession> session = {}) EXCLUDES(mutex_);
  // Removes the entry when present.
  void erase(const std::string& session_id) EXCLUDES(mutex_);
  // The non-empty remote addresses of all registered states, in the map's
  // iteration order.
  std::vector<std::string> remote_addresses() const EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);
  // The registered connections still alive.
  std::vector<transport::WsSession::Pointer> sessions() const EXCLUDES(mutex_);

 private:
  struct Entry {
    StatePointer state;
    std::weak_ptr<transport::WsSession> session;
  };

  mutable telemetry::Mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_ GUARDED_BY(mutex_);
};

}  // namespace qel::app
