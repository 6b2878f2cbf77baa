#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace qel::telemetry {

// Hands memory that the allocator keeps in its free lists back to the system
// once the bytes the node holds for its clients have fallen well below their
// peak. The node keeps large buffers in the heap (see main), so without a
// trim the process would stay at the high-water mark of its last burst.
//
// Thread-safe: add() from any thread; trim_if_due() from one thread at a
// time (the node's periodic timer).
class HeapTrimmer {
 public:
  // Test seam: the trim itself (malloc_trim(0) by default).
  using TrimCall = std::function<void()>;

  // Trims once the held bytes have dropped by `min_drop_bytes` or more from
  // their highest value since the previous trim, to a quarter of it or less.
  explicit HeapTrimmer(std::uint64_t min_drop_bytes, TrimCall trim = {});
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // The bytes held for clients grew (positive) or shrank (negative).
  void add(std::int64_t delta);
  // Trims when due; true when it did.
  bool trim_if_due();

  std::int64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  const std::int64_t min_drop_bytes_;
  const TrimCall trim_;
  std::atomic<std::int64_t> held_{0};
  std::atomic<std::int64_t> peak_{0};
  std::atomic<std::uint64_t> trims_{0};
};

}  // namespace qel::telemetry
