#include "business/client_buffer_budget.h"

#include <algorithm>

namespace qel::business {

bool ClientBufferBudget::try_reserve(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void ClientBufferBudget::add(std::uint64_t bytes) {
  used_.fetch_add(bytes, std::memory_order_relaxed);
}

void ClientBufferBudget::release(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  while (!used_.compare_exchange_weak(used, used - std::min(bytes, used),
                                      std::memory_order_relaxed)) {
  }
}

}  // namespace qel::business
