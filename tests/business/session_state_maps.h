#pragma once

// How many streams of each kind a connection's session state holds, read
// under the state's lock as handlers on other threads may be changing them.

#include <cstddef>

#include "business/session_state.h"
#include "telemetry/mutex_lock.h"

namespace qel::business::test {

inline std::size_t open_write_batches(SessionState& state) {
  telemetry::MutexLock lock(state.mutex);
  return state.write_batches.size();
}

inline std::size_t open_read_batches(SessionState& state) {
  telemetry::MutexLock lock(state.mutex);
  return state.read_batches.size();
}

inline std::size_t open_append_streams(SessionState& state) {
  telemetry::MutexLock lock(state.mutex);
  return state.append_streams.size();
}

inline std::size_t open_append_batches(SessionState& state) {
  telemetry::MutexLock lock(state.mutex);
  return state.append_batches.size();
}

}  // namespace qel::business::test
