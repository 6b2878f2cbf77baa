#pragma once

// One write batch opened on a connection (write_batch until its final reply).

#include <chrono>

namespace qel::business {

struct WriteBatchStream {
  // When the stream was opened; stale streams are pruned by this time.
  std::chrono::steady_clock::time_point created_at{};
};

}  // namespace qel::business
