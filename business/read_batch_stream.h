#pragma once

// One read batch opened on a connection.

#include <chrono>

namespace qel::business {

struct ReadBatchStream {
  // When the stream was opened; stale streams are pruned by this time.
  std::chrono::steady_clock::time_point created_at{};
};

}  // namespace qel::business
