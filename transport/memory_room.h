#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace qel::transport {

// The node's memory for messages being received: the bytes of messages that
// have arrived and sit in memory, each connection's socket read in progress,
// and a message come whole until its handler has returned. Nothing is
// counted ahead of the bytes; a read that finds no room sends its message to
// a spill file instead of waiting (see IncomingMessage).
//
// Thread-safe: one atomic counter, shared by every connection.
class MemoryRoom {
 public:
  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max() / 2;
  // The least room: a largest message (16 MiB) and as much again beside it,
  // so an honest large write stays in memory on an idle node however small
  // the budget.
  static constexpr std::uint64_t kLeast = 32ull << 20;

  // Half the node's buffered-bytes budget, at least kLeast; no budget (0):
  // unbounded.
  static std::uint64_t size_for(std::uint64_t node_budget);

  explicit MemoryRoom(std::uint64_t size) : size_(size) {}
  MemoryRoom(const MemoryRoom&) = delete;
  MemoryRoom& operator=(const MemoryRoom&) = delete;

  // Counts `bytes` and returns true when they fit; otherwise counts nothing.
  bool try_take(std::uint64_t bytes);
  // Counts `bytes` whatever the bound says: memory a message already takes
  // (a spilled message being handled), which new reads then see.
  void take_anyway(std::uint64_t bytes);
  // Gives back bytes counted before.
  void give_back(std::uint64_t bytes);

  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t size() const { return size_; }

 private:
  const std::uint64_t size_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace qel::transport
