#include "transport/memory_room.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "telemetry/mutex_lock.h"

namespace qel::transport {

std::uint64_t MemoryRoom::size_for(std::uint64_t node_budget) {
  if (node_budget == 0) return kUnbounded;
  return std::max(node_budget / 2, kLeast);
}

MemoryRoom::MemoryRoom(std::uint64_t arriving, std::uint64_t turns)
    : arriving_size_(arriving),
      turns_size_(turns != 0 ? turns : std::max(arriving / 4, kLeastTurns)) {}

bool MemoryRoom::try_take(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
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

void MemoryRoom::take_turn(std::uint64_t bytes, TurnStart start) {
  {
    telemetry::MutexLock lock(mutex_);
    if (!waiting_.empty() || !turn_fits(bytes)) {
      waiting_.push_back({bytes, std::move(start)});
      return;
    }
    turns_held_ += bytes;
  }
  start(std::unique_ptr<Turn>(new Turn(shared_from_this(), bytes)));
}

void MemoryRoom::end_turn(std::uint64_t bytes) {
  std::vector<Waiting> started;
  {
    telemetry::MutexLock lock(mutex_);
    turns_held_ -= std::min(turns_held_, bytes);
    while (!waiting_.empty() && turn_fits(waiting_.front().bytes)) {
      turns_held_ += waiting_.front().bytes;
      started.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  for (Waiting& next : started) {
    next.start(std::unique_ptr<Turn>(new Turn(shared_from_this(), next.bytes)));
  }
}

MemoryRoom::Turn::~Turn() { room_->end_turn(bytes_); }

}  // namespace qel::transport
