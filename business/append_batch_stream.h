#pragma once

// One append batch (append_batch until append_batch_finish) on a connection.

#include <chrono>

namespace qel::business {

struct AppendBatchStream {
  // When the stream was opened; stale streams are pruned by this time.
  std::chrono::steady_clock::time_point created_at{};
};

}  // namespace qel::business
