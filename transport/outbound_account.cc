/*
 * Counts the bytes and slots one connection holds, and queues reservations that do not fit yet.
 * The account's own count changes under the mutex, and the hook and the start callbacks are called
 * after it is released. Giving back bytes or a slot takes the reservations that now fit off the
 * queue, already counted, and then starts them on the same thread. OutboundClaim sits on top and
 * remembers its own share, so it can return exactly that.
 */
#include "transport/outbound_account.h"

#include <algorithm>
#include <utility>

#include "telemetry/mutex_lock.h"

namespace qel::transport {

OutboundAccount::~OutboundAccount() {
  // No lock: nobody else holds the account any more.
  if (held_ != 0 && hook_) hook_(-static_cast<std::int64_t>(held_));
}

std::uint64_t OutboundAccount::held() const {
  telemetry::MutexLock lock(mutex_);
  return held_;
}

bool OutboundAccount::fits(std::uint64_t bytes, std::uint64_t ceiling) const {
  telemetry::MutexLock lock(mutex_);
  // The ceiling can only tighten the bound. With a limit of 100 and 60 held, 40 more fit and 41 do
  // not; with nothing held, even 500 fit.
  return within(held_, bytes, std::min(ceiling, max_bytes_));
}

bool OutboundAccount::try_add(std::uint64_t bytes, std::uint64_t ceiling) {
  {
    telemetry::MutexLock lock(mutex_);
    // Messages may pass waiting reservations: they are counted within the
    // same bound, and room given back goes to the reservations first.
    if (!within(held_, bytes, std::min(ceiling, max_bytes_))) return false;
    held_ += bytes;
  }
  // Zero bytes skip the hook, for which a delta of 0 is a question and not a count. A refusal
  // takes back the bytes counted above.
  if (hook_ && bytes != 0 && !hook_(static_cast<std::int64_t>(bytes))) {
    telemetry::MutexLock lock(mutex_);
    held_ -= bytes;
    return false;
  }
  return true;
}

void OutboundAccount::force_add(std::uint64_t bytes) {
  if (bytes == 0) return;
  {
    telemetry::MutexLock lock(mutex_);
    held_ += bytes;
  }
  if (hook_) hook_(static_cast<std::int64_t>(bytes));
}

void OutboundAccount::release(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::deque<Waiting> startable;
  {
    telemetry::MutexLock lock(mutex_);
    held_ -= std::min(bytes, held_);
    startable = take_startable();
  }
  // The hook hears of the bytes given back before start_all tells it of the new ones, so the
  // node's total falls first.
  if (hook_) hook_(-static_cast<std::int64_t>(bytes));
  start_all(std::move(startable));
}

void OutboundAccount::release_slot() {
  std::deque<Waiting> startable;
  {
    telemetry::MutexLock lock(mutex_);
    if (slots_ > 0) --slots_;
    // A reservation may have had room for its bytes and waited for the slot alone.
    startable = take_startable();
  }
  start_all(std::move(startable));
}

std::uint32_t OutboundAccount::slots_taken() const {
  telemetry::MutexLock lock(mutex_);
  return slots_;
}

void OutboundAccount::start_all(std::deque<Waiting> startable) {
  for (Waiting& waiting : startable) {
    if (hook_) hook_(static_cast<std::int64_t>(waiting.bytes));
    waiting.start();
  }
}

std::deque<OutboundAccount::Waiting> OutboundAccount::take_startable() {
  std::deque<Waiting> taken;
  // Each one taken is counted before the next is tested, so the same room is not given twice. With
  // a bound of 100, 50 held and 30, 30 and 10 waiting, the first brings it to 80, the second stops
  // the loop, and the 10 stays behind it.
  while (!waiting_.empty() && startable(waiting_.front().bytes, waiting_.front().slot)) {
    held_ += waiting_.front().bytes;
    if (waiting_.front().slot) ++slots_;
    taken.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return taken;
}

bool OutboundAccount::reserve(std::uint64_t bytes, std::function<void()> start, bool slot) {
  {
    telemetry::MutexLock lock(mutex_);
    // With others waiting, a new reservation queues even if it would fit, which keeps the order
    // asked.
    if (!waiting_.empty() || !startable(bytes, slot)) {
      if (waiting_.size() >= max_waiting_) return false;
      waiting_.push_back({bytes, std::move(start), slot});
      return true;
    }
    held_ += bytes;
    if (slot) ++slots_;
  }
  if (hook_ && bytes != 0 && !hook_(static_cast<std::int64_t>(bytes))) {
    if (slot) release_slot();
    release(bytes);
    return false;
  }
  start();
  return true;
}

void OutboundAccount::drop_waiting() {
  // Destroyed after the lock is released (declared before it): a callback
  // may hold the last reference to anything.
  std::deque<Waiting> dropped;
  telemetry::MutexLock lock(mutex_);
  // Waiting reservations were not counted yet, so there are no bytes or slots to give back.
  dropped.swap(waiting_);
}

// The source is left holding 0, so its destructor returns nothing and the bytes stay counted
// throughout the move.
OutboundClaim::OutboundClaim(OutboundClaim&& other) noexcept
    : account_(std::move(other.account_)), held_(std::exchange(other.held_, 0)) {}

OutboundClaim& OutboundClaim::operator=(OutboundClaim&& other) noexcept {
  if (this != &other) {
    // What this claim held must go back to its old account before account_ is replaced.
    reset();
    account_ = std::move(other.account_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool OutboundClaim::add(std::uint64_t bytes, std::uint64_t ceiling) {
  if (account_ && !account_->try_add(bytes, ceiling)) return false;
  held_ += bytes;
  return true;
}

void OutboundClaim::release(std::uint64_t bytes) {
  // A claim holding 10 and asked to release 25 gives back 10, leaving the bytes others hold on the
  // account alone.
  const std::uint64_t given = std::min(bytes, held_);
  held_ -= given;
  if (account_) account_->release(given);
}

void OutboundClaim::reset() {
  release(held_);
}

}  // namespace qel::transport
