#include "telemetry/heap_trimmer.h"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace qel::telemetry {

HeapTrimmer::HeapTrimmer(std::uint64_t min_drop_bytes, TrimCall trim)
    : min_drop_bytes_(static_cast<std::int64_t>(
          std::min<std::uint64_t>(min_drop_bytes, std::numeric_limits<std::int64_t>::max()))),
      trim_(trim ? std::move(trim) : TrimCall([] { malloc_trim(0); })) {}

void HeapTrimmer::add(std::int64_t delta) {
  const std::int64_t now = held_.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta <= 0) return;
  std::int64_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

bool HeapTrimmer::trim_if_due() {
  const std::int64_t now = held_.load(std::memory_order_relaxed);
  std::int64_t peak = peak_.load(std::memory_order_relaxed);
  // A burst has ended: most of what was held is gone. Steady traffic whose
  // total merely wobbles is left alone.
  if (peak - now < min_drop_bytes_ || now > peak / 4) return false;
  // A new peak reached meanwhile waits for the next call.
  if (!peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return false;
  trim_();
  trims_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace qel::telemetry
