#pragma once

// Bytes the node holds for all its clients at once, against one node-wide
// limit: the connections' own budgets bound one connection, this bounds
// their sum, so opening more connections cannot buy more memory.

#include <atomic>
#include <cstdint>

namespace qel::business {

// Thread-safe and lock-free: any thread may reserve or release.
class ClientBufferBudget {
 public:
  explicit ClientBufferBudget(std::uint64_t limit) : limit_(limit) {}
  ClientBufferBudget(const ClientBufferBudget&) = delete;
  ClientBufferBudget& operator=(const ClientBufferBudget&) = delete;

  // Takes `bytes` and returns true, or takes nothing and returns false
  // when the node's total would pass the limit.
  bool try_reserve(std::uint64_t bytes);
  // Counts `bytes` even past the limit: for bytes already held that cannot
  // be refused (a reply being sent). Later reservations see them.
  void add(std::uint64_t bytes);
  // Gives back at most what is held.
  void release(std::uint64_t bytes);

  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace qel::business
