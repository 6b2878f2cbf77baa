/*
 * Maps each session id to its request state, which it owns jointly, and to its connection, which
 * it holds only weakly so that an entry does not keep a session alive. Every access takes the one
 * mutex, and lookups return shared pointers or copies that stay valid after it is released.
 */
#include "app/session_registry.h"

#include "telemetry/mutex_lock.h"

namespace qel::app {

SessionRegistry::StatePointer SessionRegistry::find(const std::string& session_id) const {
  telemetry::MutexLock lock(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second.state;
}

// An id already present has its entry replaced, state and session together.
void SessionRegistry::insert(const std::string& session_id, StatePointer state,
                             std::weak_ptr<transport::WsSession> session) {
  StatePointer replaced;
  {
    telemetry::MutexLock lock(mutex_);
    Entry& slot = sessions_[session_id];
    replaced = std::move(slot.state);
    slot = Entry{std::move(state), std::move(session)};
  }
  // `replaced` is released here, outside the lock: destroying a state may
  // destroy the streams it holds.
}

void SessionRegistry::erase(const std::string& session_id) {
  // Declared outside the locked block so that the state is released after the mutex. An unknown id
  // changes nothing.
  StatePointer erased;
  {
    telemetry::MutexLock lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    erased = std::move(it->second.state);
    sessions_.erase(it);
  }
}

std::vector<std::string> SessionRegistry::remote_addresses() const {
  std::vector<std::string> addresses;
  telemetry::MutexLock lock(mutex_);
  addresses.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_) {
    const StatePointer& state = entry.state;
    // An address appears once per connection, so duplicates are possible.
    if (state && !state->remote_address.empty()) addresses.push_back(state->remote_address);
  }
  return addresses;
}

std::size_t SessionRegistry::size() const {
  telemetry::MutexLock lock(mutex_);
  return sessions_.size();
}

std::vector<transport::WsSession::Pointer> SessionRegistry::sessions() const {
  std::vector<transport::WsSession::Pointer> open;
  telemetry::MutexLock lock(mutex_);
  open.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_) {
    // A session already destroyed is skipped, so the result can be shorter than size().
    if (auto session = entry.session.lock()) open.push_back(std::move(session));
  }
  return open;
}

}  // namespace qel::app
