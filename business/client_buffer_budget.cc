#include "business/client_buffer_budget.h"

#include <algorithm>

#include "telemetry/mutex_lock.h"
#include "transport/spill_space.h"

namespace qel::business {

namespace {

using Demands = std::map<std::string, std::uint64_t>;

// Whether `asker`'s demand is within its max-min share of `bound`.
bool within(const Demands& demands, const std::string& asker, std::uint64_t bound,
            std::uint64_t* share) {
  const Demands shares = transport::max_min_shares(demands, bound);
  *share = shares.at(asker);
  return demands.at(asker) <= *share;
}

}  // namespace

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

bool ClientBufferBudget::within_share(const Holder& holder, std::uint64_t bytes,
                                      Kind kind) const {
  const bool yielding = kind == Kind::yielding;
  const auto counted = [yielding](const Held& held) {
    return yielding ? held.yielding : held.request + held.yielding;
  };
  Demands by_address;
  Demands by_connection;  // of the holder's address
  for (const auto& [address, connections] : held_) {
    std::uint64_t sum = 0;
    for (const auto& [connection, held] : connections) {
      sum += counted(held);
      if (address == holder.address) by_connection[connection] += counted(held);
    }
    if (sum != 0) by_address[address] = sum;
  }
  if (yielding) {
    // The asker's own waits are the ask itself.
    for (const auto& [ticket, waiting] : waiting_) {
      if (waiting.holder.address == holder.address &&
          waiting.holder.connection == holder.connection) {
        continue;
      }
      by_address[waiting.holder.address] += waiting.bytes;
      if (waiting.holder.address == holder.address) {
        by_connection[waiting.holder.connection] += waiting.bytes;
      }
    }
  }
  by_address[holder.address] += bytes;
  by_connection[holder.connection] += bytes;
  std::uint64_t address_share = 0;
  std::uint64_t connection_share = 0;
  return within(by_address, holder.address, yielding ? yielding_limit() : limit_,
                &address_share) &&
         within(by_connection, holder.connection, address_share, &connection_share);
}

bool ClientBufferBudget::others_wait(const Holder& holder) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&holder](const auto& entry) {
    return entry.second.holder.connection != holder.connection ||
           entry.second.holder.address != holder.address;
  });
}

bool ClientBufferBudget::grants(const Holder& holder, std::uint64_t bytes, Kind kind) const {
  const std::uint64_t used = used_.load(std::memory_order_relaxed);
  const bool fits = bytes <= limit_ && used <= limit_ - bytes;
  if (kind == Kind::request) return fits || within_share(holder, bytes, kind);
  // An ask larger than the whole part takes it once it is empty.
  const bool fits_yielding =
      fits && (yielding_held_ == 0 ||
               (bytes <= yielding_limit() && yielding_held_ <= yielding_limit() - bytes));
  return (fits_yielding && !others_wait(holder)) || within_share(holder, bytes, kind);
}

bool ClientBufferBudget::try_reserve(const Holder& holder, std::uint64_t bytes, Kind kind) {
  if (bytes == 0) return true;
  telemetry::MutexLock lock(mutex_);
  if (!grants(holder, bytes, kind)) return false;
  Held& held = held_[holder.address][holder.connection];
  (kind == Kind::yielding ? held.yielding : held.request) += bytes;
  if (kind == Kind::yielding) yielding_held_ += bytes;
  used_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void ClientBufferBudget::release(const Holder& holder, std::uint64_t bytes, Kind kind) {
  if (bytes == 0) return;
  telemetry::MutexLock lock(mutex_);
  const auto address = held_.find(holder.address);
  if (address == held_.end()) return;
  const auto connection = address->second.find(holder.connection);
  if (connection == address->second.end()) return;
  Held& held = connection->second;
  std::uint64_t& count = kind == Kind::yielding ? held.yielding : held.request;
  const std::uint64_t given = std::min(bytes, count);
  count -= given;
  if (kind == Kind::yielding) yielding_held_ -= given;
  release(given);
  if (held.request == 0 && held.yielding == 0) address->second.erase(connection);
  if (address->second.empty()) held_.erase(address);
}

bool ClientBufferBudget::needed_by_others(const Holder& holder) const {
  telemetry::MutexLock lock(mutex_);
  return others_wait(holder) || used() > limit_;
}

bool ClientBufferBudget::would_grant(const Holder& holder, std::uint64_t bytes) const {
  telemetry::MutexLock lock(mutex_);
  return grants(holder, bytes, Kind::yielding);
}

std::unique_ptr<ClientBufferBudget::Wait> ClientBufferBudget::wait(const Holder& holder,
                                                                   std::uint64_t bytes) {
  std::uint64_t ticket = 0;
  {
    telemetry::MutexLock lock(mutex_);
    ticket = ++last_ticket_;
    waiting_[ticket] = {holder, bytes};
  }
  return std::unique_ptr<Wait>(new Wait(shared_from_this(), ticket));
}

void ClientBufferBudget::end_wait(std::uint64_t ticket) {
  telemetry::MutexLock lock(mutex_);
  waiting_.erase(ticket);
}

ClientBufferBudget::Wait::~Wait() { budget_->end_wait(ticket_); }

std::uint64_t ClientBufferBudget::held_by(const std::string& address) const {
  telemetry::MutexLock lock(mutex_);
  const auto found = held_.find(address);
  if (found == held_.end()) return 0;
  std::uint64_t sum = 0;
  for (const auto& [connection, held] : found->second) sum += held.request + held.yielding;
  return sum;
}

}  // namespace qel::business
