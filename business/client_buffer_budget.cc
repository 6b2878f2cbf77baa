/*
 * Counts the bytes held for clients, decides which asks are granted and wakes waiting asks when
 * room appears. Unattributed bytes move only the atomic total; attributed ones are also recorded
 * per address and connection under the mutex. An ask is granted for plain room or, failing that,
 * for lying within its max-min share. Events that may make room run one pass over the waits in
 * ticket order, which collects callbacks to be called after unlocking. Being woken reserves
 * nothing in the total: the bytes are only promised, and the caller still has to reserve them and
 * then drop its Wait.
 */
#include "business/client_buffer_budget.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "telemetry/mutex_lock.h"
#include "transport/spill_space.h"

namespace qel::business {

namespace {

// Whether `asker`'s demand is within its max-min share of `bound`.
bool within(const std::map<std::string, std::uint64_t>& demands, const std::string& asker, std::uint64_t bound,
            std::uint64_t* share) {
  // Max-min sharing meets small demands in full and splits the rest evenly: demands of 10, 60 and
  // 80 against 100 get 10, 45 and 45, so only the first asker is within. The asker must be a key
  // of the demands, as at() throws otherwise; within_share adds it first.
  const std::map<std::string, std::uint64_t> shares = transport::max_min_shares(demands, bound);
  *share = shares.at(asker);
  return demands.at(asker) <= *share;
}

// Whether `bytes` more fit under `limit` beside `used`.
bool fits_under(std::uint64_t used, std::uint64_t bytes, std::uint64_t limit) {
  // Written with a subtraction so that used + bytes cannot overflow. The total may already be past
  // the limit, and then nothing fits.
  return bytes <= limit && used <= limit - bytes;
}

// Above every ticket, so a connection with no wait of its own stands behind all waits.
constexpr std::uint64_t kNoPlace = std::numeric_limits<std::uint64_t>::max();

}  // namespace

bool ClientBufferBudget::try_reserve(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads the total, so the room is checked again each time and two racing
    // callers cannot both take the last of it.
    if (!fits_under(used, bytes, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void ClientBufferBudget::add(std::uint64_t bytes) {
  used_.fetch_add(bytes, std::memory_order_relaxed);
}

void ClientBufferBudget::give_back(std::uint64_t bytes) {
  // Sequentially consistent, as the count of waits read after it: a wait
  // that begins meanwhile either is seen here or sees this room.
  std::uint64_t used = used_.load();
  // Clamped at zero: giving back 50 when 30 are counted leaves 0 instead of wrapping around.
  while (!used_.compare_exchange_weak(used, used - std::min(bytes, used))) {
  }
}

void ClientBufferBudget::release(std::uint64_t bytes) {
  give_back(bytes);
  if (unwoken_.load() == 0) return;
  Wakes wakes;
  {
    telemetry::MutexLock lock(mutex_);
    // Unattributed bytes belong to no client's demand, so only plain room can have changed.
    wakes = wake_fitting(false);
  }
  call(std::move(wakes));
}

ClientBufferBudget::Demands ClientBufferBudget::demands(Kind kind) const {
  const bool yielding = kind == Kind::yielding;
  Demands demands;
  for (const auto& [address, connections] : held_) {
    std::uint64_t sum = 0;
    for (const auto& [connection, held] : connections) {
      // Requests are judged against the whole limit, so both kinds count for them; yielding asks
      // are judged against their half, so request bytes stay out.
      const std::uint64_t counted = yielding ? held.yielding : held.request + held.yielding;
      sum += counted;
      demands.by_connection[address][connection] += counted;
    }
    if (sum != 0) demands.by_address[address] += sum;
  }
  if (!yielding) return demands;
  // Woken waits count here too, until their Wait is destroyed.
  for (const auto& [ticket, waiting] : waiting_) {
    demands.by_address[waiting.holder.address] += waiting.bytes;
    demands.by_connection[waiting.holder.address][waiting.holder.connection] += waiting.bytes;
    demands.waits[{waiting.holder.address, waiting.holder.connection}] += waiting.bytes;
  }
  return demands;
}

bool ClientBufferBudget::within_share(const Demands& demands, const Holder& holder,
                                      std::uint64_t bytes, Kind kind) const {
  // The connection's waits are already in the yielding demands, so they are taken out again and
  // the ask is not counted twice: holding 10, waiting for 30 and asking for those 30 gives 40 + 30
  // - 30 = 40. For requests no waits are gathered and this is 0.
  const auto own = demands.waits.find({holder.address, holder.connection});
  const std::uint64_t own_waits = own == demands.waits.end() ? 0 : own->second;
  std::map<std::string, std::uint64_t> by_address = demands.by_address;
  std::map<std::string, std::uint64_t> by_connection;
  if (const auto found = demands.by_connection.find(holder.address);
      found != demands.by_connection.end()) {
    by_connection = found->second;
  }
  by_address[holder.address] += bytes;
  by_address[holder.address] -= own_waits;
  by_connection[holder.connection] += bytes;
  by_connection[holder.connection] -= own_waits;
  std::uint64_t address_share = 0;
  std::uint64_t connection_share = 0;
  // The order matters: the first check fills address_share, which is the bound the client's own
  // connections then divide among themselves.
  return within(by_address, holder.address,
                kind == Kind::yielding ? yielding_limit() : limit_, &address_share) &&
         within(by_connection, holder.connection, address_share, &connection_share);
}

bool ClientBufferBudget::fits_yielding(const Holder& holder, std::uint64_t bytes) const {
  std::uint64_t promised = promised_;
  if (promised != 0) {
    // An ask of a woken wait takes what is promised to it.
    for (const auto& [ticket, waiting] : waiting_) {
      if (waiting.woken && same_connection(waiting.holder, holder)) promised -= waiting.bytes;
    }
  }
  // Both the total and the yielding half must have room. With a limit of 100, 30 yielding bytes
  // held and 10 promised to others, an ask of 10 still fits the half of 50 and one of 11 does not.
  const std::uint64_t yielding = yielding_held_ + promised;
  // An ask larger than the whole part takes it once it is empty.
  return fits_under(used_.load() + promised, bytes, limit_) &&
         (yielding == 0 || fits_under(yielding, bytes, yielding_limit()));
}

bool ClientBufferBudget::waited_for_before(const Holder& holder, std::uint64_t place) const {
  for (const auto& [ticket, waiting] : waiting_) {
    // Tickets ascend through the map, so nothing after this point began earlier. Woken waits are
    // skipped below because their bytes already count as promised.
    if (ticket >= place) break;
    if (!waiting.woken && !same_connection(waiting.holder, holder)) return true;
  }
  return false;
}

bool ClientBufferBudget::others_wait(const Holder& holder) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&holder](const auto& entry) {
    return !same_connection(entry.second.holder, holder);
  });
}

bool ClientBufferBudget::grants(const Holder& holder, std::uint64_t bytes, Kind kind) const {
  if (kind == Kind::request) {
    // A request within its share is granted even when the limit is full, which is how the total
    // can pass the limit.
    return fits_under(used_.load(std::memory_order_relaxed), bytes, limit_) ||
           within_share(holder, bytes, kind);
  }
  // Waits of others that began before this connection's own come first.
  std::uint64_t place = kNoPlace;
  // The first match is this connection's earliest wait, woken or not.
  for (const auto& [ticket, waiting] : waiting_) {
    if (same_connection(waiting.holder, holder)) {
      place = ticket;
      break;
    }
  }
  return (fits_yielding(holder, bytes) && !waited_for_before(holder, place)) ||
         within_share(holder, bytes, kind);
}

// Plain room goes in order of arrival. With a half of 100 and 60 held, a first wait for 50 does
// not fit; another connection's wait for 30 would, but is passed over and can wake only through
// its share. A later wait of the first connection may still take the room.
ClientBufferBudget::Wakes ClientBufferBudget::wake_fitting(bool shares_changed) {
  Wakes wakes;
  if (unwoken_.load() == 0) return wakes;
  // Gathered once: a pass looks at every wait.
  const Demands yielding = shares_changed ? demands(Kind::yielding) : Demands{};
  // The first wait left waiting, and whether one of another connection
  // was left too: room that only fits goes to no wait after those.
  const Holder* first_left = nullptr;
  bool two_left = false;
  for (auto& [ticket, waiting] : waiting_) {
    if (unwoken_.load() == 0) break;
    if (waiting.woken) continue;
    // With waits of two connections left behind, every later wait has another connection's wait
    // before it, so plain room can wake none of them.
    if (two_left && !shares_changed) break;
    const bool passed = two_left || (first_left != nullptr &&
                                     !same_connection(*first_left, waiting.holder));
    // The gathered demands stay right while this loop wakes waits, since woken ones count in them
    // as well; fits_yielding sees each new promise at once.
    if ((!passed && fits_yielding(waiting.holder, waiting.bytes)) ||
        (shares_changed && within_share(yielding, waiting.holder, waiting.bytes, Kind::yielding))) {
      mark_woken(waiting, wakes);
      continue;
    }
    if (first_left == nullptr) {
      first_left = &waiting.holder;
    } else if (!same_connection(*first_left, waiting.holder)) {
      two_left = true;
    }
  }
  return wakes;
}

// Call only for a wait not yet woken: a second call would promise its bytes twice and count it off
// twice. The callback is moved out so that it runs at most once.
void ClientBufferBudget::mark_woken(Waiting& waiting, Wakes& wakes) {
  waiting.woken = true;
  promised_ += waiting.bytes;
  unwoken_.fetch_sub(1);
  if (waiting.wake) wakes.push_back(std::move(waiting.wake));
  waiting.wake = nullptr;
}

void ClientBufferBudget::call(Wakes wakes) {
  for (const std::function<void()>& wake : wakes) wake();
}

bool ClientBufferBudget::try_reserve(const Holder& holder, std::uint64_t bytes, Kind kind) {
  if (bytes == 0) return true;
  telemetry::MutexLock lock(mutex_);
  // Checked and recorded under one lock, so no other attributed ask can be granted on the same
  // room in between.
  if (!grants(holder, bytes, kind)) return false;
  Held& held = held_[holder.address][holder.connection];
  (kind == Kind::yielding ? held.yielding : held.request) += bytes;
  if (kind == Kind::yielding) yielding_held_ += bytes;
  used_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void ClientBufferBudget::release(const Holder& holder, std::uint64_t bytes, Kind kind) {
  if (bytes == 0) return;
  Wakes wakes;
  {
    telemetry::MutexLock lock(mutex_);
    const auto address = held_.find(holder.address);
    if (address == held_.end()) return;
    const auto connection = address->second.find(holder.connection);
    if (connection == address->second.end()) return;
    Held& held = connection->second;
    std::uint64_t& count = kind == Kind::yielding ? held.yielding : held.request;
    // Only what the holder really has is given back: releasing 30 against 20 held lowers the total
    // by 20, leaving other clients' bytes counted.
    const std::uint64_t given = std::min(bytes, count);
    count -= given;
    if (kind == Kind::yielding) yielding_held_ -= given;
    give_back(given);
    // held and count refer into this entry and must not be used once it is erased.
    if (held.request == 0 && held.yielding == 0) address->second.erase(connection);
    if (address->second.empty()) held_.erase(address);
    // Yielding shares count yielding bytes only.
    wakes = wake_fitting(kind == Kind::yielding);
  }
  call(std::move(wakes));
}

bool ClientBufferBudget::needed_by_others(const Holder& holder) const {
  telemetry::MutexLock lock(mutex_);
  return others_wait(holder) || used() > limit_;
}

bool ClientBufferBudget::would_grant(const Holder& holder, std::uint64_t bytes) const {
  telemetry::MutexLock lock(mutex_);
  // The answer may be outdated as soon as the lock is released; only try_reserve settles it.
  return grants(holder, bytes, Kind::yielding);
}

std::unique_ptr<ClientBufferBudget::Wait> ClientBufferBudget::wait(const Holder& holder,
                                                                   std::uint64_t bytes,
                                                                   std::function<void()> wake) {
  std::uint64_t ticket = 0;
  Wakes wakes;
  {
    telemetry::MutexLock lock(mutex_);
    // Tickets only grow, so the map's key order is the order in which the waits began.
    ticket = ++last_ticket_;
    waiting_[ticket] = {holder, bytes, std::move(wake), false};
    // Counted before the room is looked at: a release of the total
    // meanwhile either finds this wait or left its room to be seen here.
    unwoken_.fetch_add(1);
    wakes = wake_fitting(true);
  }
  // The new ask's own wake may run here, before the caller has received its Wait.
  call(std::move(wakes));
  return std::unique_ptr<Wait>(new Wait(shared_from_this(), ticket));
}

void ClientBufferBudget::wake_all(const Holder& holder) {
  Wakes wakes;
  {
    telemetry::MutexLock lock(mutex_);
    for (auto& [ticket, waiting] : waiting_) {
      // No room is checked, so these promises may exceed what is free; they hold back other
      // connections' yielding asks until the Waits are destroyed.
      if (!waiting.woken && same_connection(waiting.holder, holder)) mark_woken(waiting, wakes);
    }
  }
  call(std::move(wakes));
}

void ClientBufferBudget::end_wait(std::uint64_t ticket) {
  // A wake never called goes after the lock (declared before it): it may
  // hold the last reference to anything.
  std::function<void()> unused;
  Wakes wakes;
  {
    telemetry::MutexLock lock(mutex_);
    const auto found = waiting_.find(ticket);
    if (found == waiting_.end()) return;
    if (found->second.woken) {
      // The promise ends with the Wait. A caller that reserved first has its bytes counted as held
      // by now, so they were never open to others in between.
      promised_ -= found->second.bytes;
    } else {
      unwoken_.fetch_sub(1);
    }
    unused = std::move(found->second.wake);
    waiting_.erase(found);
    // The client's demand has shrunk, which can move shares, and a wait that stood behind this one
    // may now be the earliest.
    wakes = wake_fitting(true);
  }
  call(std::move(wakes));
}

// The Wait's shared pointer keeps the budget alive through this call, which takes the mutex and
// may run other waits' callbacks on this thread.
ClientBufferBudget::Wait::~Wait() { budget_->end_wait(ticket_); }

std::uint64_t ClientBufferBudget::held_by(const std::string& address) const {
  telemetry::MutexLock lock(mutex_);
  const auto found = held_.find(address);
  if (found == held_.end()) return 0;
  std::uint64_t sum = 0;
  // Bytes only waited for or promised are not included.
  for (const auto& [connection, held] : found->second) sum += held.request + held.yielding;
  return sum;
}

}  // namespace qel::business
