/*
 * Keeps two separate byte counts under one mutex, one for messages arriving and one for whole
 * messages being handled. The first is plain counting and never waits. For the second, take_turn
 * starts a message at once or queues it under its client, and a Turn's destructor calls end_turn,
 * which gives the bytes back and starts the waits that now fit. Starts run once the lock is
 * released, since one may destroy its Turn at once and so lock the mutex again.
 */
#include "transport/memory_room.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "telemetry/mutex_lock.h"

namespace qel::transport {

std::uint64_t MemoryRoom::size_for(std::uint64_t node_budget) {
  if (node_budget == 0) return kUnbounded;
  // A budget of 40 MiB halves to 20 MiB and is raised to 32 MiB; one of 1 GiB gives 512 MiB.
  return std::max(node_budget / 2, kLeast);
}

MemoryRoom::MemoryRoom(std::uint64_t arriving, std::uint64_t turns)
    : arriving_size_(arriving),
      turns_size_(turns != 0 ? turns : std::max(arriving / 4, kLeastTurns)) {}

bool MemoryRoom::try_take(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  // take_anyway can push held_ past the size, so that is tested first: the unsigned subtraction
  // would wrap and let almost anything in.
  if (held_ > arriving_size_ || bytes > arriving_size_ - held_) return false;
  held_ += bytes;
  return true;
}

void MemoryRoom::take_anyway(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  held_ += bytes;
}

void MemoryRoom::give_back(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  held_ -= std::min(held_, bytes);
}

std::shared_ptr<void> MemoryRoom::take_while_held(std::uint64_t bytes) {
  take_anyway(bytes);
  auto self = shared_from_this();
  // The pointer is null, yet its deleter still runs when the last copy goes; testing it as a bool
  // tells nothing.
  return std::shared_ptr<void>(nullptr, [self, bytes](void*) { self->give_back(bytes); });
}

std::uint64_t MemoryRoom::held() const {
  telemetry::MutexLock lock(mutex_);
  return held_;
}

std::uint64_t MemoryRoom::turns_held() const {
  telemetry::MutexLock lock(mutex_);
  return turns_held_;
}

bool MemoryRoom::turn_fits(std::uint64_t bytes) const {
  return turns_held_ == 0 || (turns_held_ <= turns_size_ && bytes <= turns_size_ - turns_held_);
}

std::uint64_t MemoryRoom::take_turn(const std::string& client, std::uint64_t bytes,
                                    TurnStart start) {
  {
    telemetry::MutexLock lock(mutex_);
    // A newcomer waits behind a line even when it would fit, or small messages could keep passing
    // a large one.
    if (!line_.empty() || !turn_fits(bytes)) {
      std::deque<Waiting>& own = waiting_[client];
      if (own.empty()) line_.push_back(client);
      // Tickets start at 1, which leaves 0 to mean started at once.
      own.push_back({++last_ticket_, bytes, std::move(start)});
      return last_ticket_;
    }
    turns_held_ += bytes;
  }
  start(std::unique_ptr<Turn>(new Turn(shared_from_this(), bytes)));
  return 0;
}

bool MemoryRoom::leave_line(std::uint64_t ticket) {
  Waiting left;  // destroyed on return, outside the lock
  std::vector<Waiting> started;
  {
    telemetry::MutexLock lock(mutex_);
    for (auto it = line_.begin(); it != line_.end() && left.ticket == 0; ++it) {
      std::deque<Waiting>& own = waiting_[*it];
      const auto w = std::find_if(own.begin(), own.end(),
                                  [&](const Waiting& one) { return one.ticket == ticket; });
      if (w == own.end()) continue;
      left = std::move(*w);
      own.erase(w);
      if (own.empty()) {
        waiting_.erase(*it);
        line_.erase(it);
        // The erase invalidated the iterator, so the loop must not advance it.
        break;
      }
    }
    // The one that left may have held up smaller ones behind it.
    if (left.ticket != 0) start_waiting(started);
  }
  for (Waiting& next : started) {
    next.start(std::unique_ptr<Turn>(new Turn(shared_from_this(), next.bytes)));
  }
  return left.ticket != 0;
}

// Stops at the first message that does not fit. With a1 and a2 waiting for one client and b1 for
// another, the order is a1, b1, a2.
void MemoryRoom::start_waiting(std::vector<Waiting>& started) {
  while (!line_.empty()) {
    // A copy, because pop_front destroys the string in line_ before its last use here.
    const std::string client = line_.front();
    std::deque<Waiting>& own = waiting_[client];
    if (!turn_fits(own.front().bytes)) return;
    turns_held_ += own.front().bytes;
    started.push_back(std::move(own.front()));
    own.pop_front();
    line_.pop_front();
    // One message a turn: the client's next waits behind every other.
    if (own.empty()) {
      waiting_.erase(client);
    } else {
      line_.push_back(client);
    }
  }
}

void MemoryRoom::end_turn(std::uint64_t bytes) {
  std::vector<Waiting> started;
  {
    telemetry::MutexLock lock(mutex_);
    turns_held_ -= std::min(turns_held_, bytes);
    start_waiting(started);
  }
  for (Waiting& next : started) {
    next.start(std::unique_ptr<Turn>(new Turn(shared_from_this(), next.bytes)));
  }
}

MemoryRoom::Turn::~Turn() { room_->end_turn(bytes_); }

}  // namespace qel::transport
