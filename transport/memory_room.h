#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::transport {

// The node's memory for messages being received, in two parts.
// - Arriving: the bytes of messages that have arrived and sit in memory,
//   each connection's socket read in progress, and a message come whole in
//   memory until its handler has returned. Nothing is counted ahead of the
//   bytes; a read that finds no room sends its message to a spill file
//   instead of waiting (see IncomingMessage).
// - Turns: messages come whole on disk while their handlers have them (a
//   parse builds about their size in memory). Such a message waits for its
//   turn behind other whole messages only, in the order they came, never
//   behind a message still arriving.
//
// Thread-safe: one mutex, held only to count; callbacks run outside it.
// Create with std::make_shared: turns keep the room alive.
class MemoryRoom : public std::enable_shared_from_this<MemoryRoom> {
 public:
  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max() / 4;
  // The least arriving part: a largest message (16 MiB) and as much again
  // beside it, so an honest large write stays in memory on an idle node
  // however small the budget.
  static constexpr std::uint64_t kLeast = 32ull << 20;
  // The least turns part: one largest message.
  static constexpr std::uint64_t kLeastTurns = 16ull << 20;

  // The arriving part: half the node's buffered-bytes budget, at least
  // kLeast; no budget (0): unbounded.
  static std::uint64_t size_for(std::uint64_t node_budget);

  // `turns` 0: a quarter of `arriving`, at least kLeastTurns.
  explicit MemoryRoom(std::uint64_t arriving, std::uint64_t turns = 0);
  MemoryRoom(const MemoryRoom&) = delete;
  MemoryRoom& operator=(const MemoryRoom&) = delete;

  // Arriving. Counts `bytes` and returns true when they fit; otherwise
  // counts nothing.
  bool try_take(std::uint64_t bytes) EXCLUDES(mutex_);
  // Counts `bytes` whatever the bound says: bytes already in memory.
  void take_anyway(std::uint64_t bytes) EXCLUDES(mutex_);
  void give_back(std::uint64_t bytes) EXCLUDES(mutex_);

  // A whole message's turn: its bytes counted in the turns part until the
  // turn is destroyed (on any thread).
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class MemoryRoom;
    Turn(std::shared_ptr<MemoryRoom> room, std::uint64_t bytes)
        : room_(std::move(room)), bytes_(bytes) {}
    const std::shared_ptr<MemoryRoom> room_;
    const std::uint64_t bytes_;
  };
  using TurnStart = std::function<void(std::unique_ptr<Turn> turn)>;
  // Runs `start` with a turn for `bytes`: inside this call when they fit
  // and nobody waits, else once enough turns have gone, in the order asked,
  // on the thread that let the last of them go (never under the lock). A
  // message larger than the part gets it whole once it is empty.
  void take_turn(std::uint64_t bytes, TurnStart start) EXCLUDES(mutex_);

  std::uint64_t held() const EXCLUDES(mutex_);
  std::uint64_t size() const { return arriving_size_; }
  std::uint64_t turns_held() const EXCLUDES(mutex_);
  std::uint64_t turns_size() const { return turns_size_; }

 private:
  struct Waiting {
    std::uint64_t bytes = 0;
    TurnStart start;
  };
  void end_turn(std::uint64_t bytes) EXCLUDES(mutex_);
  bool turn_fits(std::uint64_t bytes) const REQUIRES(mutex_);

  const std::uint64_t arriving_size_;
  const std::uint64_t turns_size_;
  mutable telemetry::Mutex mutex_;
  std::uint64_t held_ GUARDED_BY(mutex_) = 0;
  std::uint64_t turns_held_ GUARDED_BY(mutex_) = 0;
  std::deque<Waiting> waiting_ GUARDED_BY(mutex_);
};

}  // namespace qel::transport
