#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
//   turn behind other whole messages only, never behind a message still
//   arriving, and by client: the clients with messages waiting take turns
//   one message each, in the order they first asked, so a client sending
//   many messages (or slow ones) holds up another's by one message at most.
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
  // Counts `bytes` built from a message (its parse) whatever the bound
  // says, until the last copy of what it returns is gone (on any thread).
  std::shared_ptr<void> take_while_held(std::uint64_t bytes);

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
  // Runs `start` with a turn for `bytes` of a message of `client`: inside
  // this call when they fit and nobody waits (returns 0), else once enough
  // turns have gone and the clients before it in line had theirs, on the
  // thread that let the last of them go (never under the lock; returns the
  // wait's ticket for leave_line). A client's own messages go in the order
  // asked. A message larger than the part gets it whole once it is empty.
  std::uint64_t take_turn(const std::string& client, std::uint64_t bytes, TurnStart start)
      EXCLUDES(mutex_);
  // Takes the wait `ticket` out of line: true when it still waited (its
  // start never runs and is destroyed here, outside the lock), false when
  // its turn has already come (or it is unknown).
  bool leave_line(std::uint64_t ticket) EXCLUDES(mutex_);

  std::uint64_t held() const EXCLUDES(mutex_);
  std::uint64_t size() const { return arriving_size_; }
  std::uint64_t turns_held() const EXCLUDES(mutex_);
  std::uint64_t turns_size() const { return turns_size_; }

 private:
  struct Waiting {
    std::uint64_t ticket = 0;
    std::uint64_t bytes = 0;
    TurnStart start;
  };
  void end_turn(std::uint64_t bytes) EXCLUDES(mutex_);
  bool turn_fits(std::uint64_t bytes) const REQUIRES(mutex_);
  // Starts the waits whose turn has come: moves them to `started`.
  void start_waiting(std::vector<Waiting>& started) REQUIRES(mutex_);

  const std::uint64_t arriving_size_;
  const std::uint64_t turns_size_;
  mutable telemetry::Mutex mutex_;
  std::uint64_t held_ GUARDED_BY(mutex_) = 0;
  std::uint64_t turns_held_ GUARDED_BY(mutex_) = 0;
  // Each client's waiting messages, and the clients in the order their
  // turns come (each once).
  std::map<std::string, std::deque<Waiting>> waiting_ GUARDED_BY(mutex_);
  std::deque<std::string> line_ GUARDED_BY(mutex_);
  std::uint64_t last_ticket_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qel::transport
