#include "transport/memory_room.h"

#include <algorithm>

namespace qel::transport {

std::uint64_t MemoryRoom::size_for(std::uint64_t node_budget) {
  if (node_budget == 0) return kUnbounded;
  return std::max(node_budget / 2, kLeast);
}

bool MemoryRoom::try_take(std::uint64_t bytes) {
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > size_ || bytes > size_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryRoom::take_anyway(std::uint64_t bytes) {
  held_.fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryRoom::give_back(std::uint64_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace qel::transport
