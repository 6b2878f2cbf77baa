#pragma once

// One append stream (append_entries until append_finish) on a connection, keyed by block id.

#include <chrono>

namespace qel::business {

struct AppendStream {
  // When the stream was opened; stale streams are pruned by this time.
  std::chrono::steady_clock::time_point created_at{};
};

}  // namespace qel::business
