/*
 * Shares a bounded number of bytes among clients, each of which may have several messages holding
 * some. A claim registers a holder under a sequence number, take grows it, and destroying the
 * claim gives its bytes back. When a take would pass the bound, max-min shares decide whether the
 * asker may have the bytes, and take_back then frees them from clients above their share. The
 * total, the per-client sums and the holders change together under one mutex.
 */
#include "transport/spill_space.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "telemetry/mutex_lock.h"

namespace qel::transport {

// Splits the bound by serving the smallest demand first, so what a modest client leaves unused is
// divided among the larger ones. With a bound of 100 and demands of 10, 50 and 80, the even parts
// are 33, 45 and 45, giving shares of 10, 45 and 45. The divisor counts the clients still to be
// served, so it is at least one inside the loop.
std::map<std::string, std::uint64_t> max_min_shares(
    const std::map<std::string, std::uint64_t>& demands, std::uint64_t bound) {
  std::vector<std::pair<std::uint64_t, const std::string*>> by_demand;
  by_demand.reserve(demands.size());
  for (const auto& [client, demand] : demands) by_demand.emplace_back(demand, &client);
  std::sort(by_demand.begin(), by_demand.end());
  std::map<std::string, std::uint64_t> shares;
  std::uint64_t left = bound;
  std::uint64_t clients = by_demand.size();
  for (const auto& [demand, client] : by_demand) {
    const std::uint64_t even = left / clients;
    const std::uint64_t share = std::min(demand, even);
    shares[*client] = share;
    left -= share;
    --clients;
  }
  return shares;
}

SpillSpace::SpillSpace(std::string directory, std::uint64_t bound)
    : directory_(std::move(directory)), bound_(bound) {}

std::uint64_t SpillSpace::held() const {
  telemetry::MutexLock lock(mutex_);
  return held_;
}

std::uint64_t SpillSpace::held_by(const std::string& client) const {
  telemetry::MutexLock lock(mutex_);
  const auto found = by_client_.find(client);
  return found == by_client_.end() ? 0 : found->second;
}

std::unique_ptr<SpillSpace::Claim> SpillSpace::claim(
    std::string client, std::function<void(const std::string& why)> taken_back) {
  std::uint64_t seq = 0;
  {
    telemetry::MutexLock lock(mutex_);
    // The numbers only grow, which is what lets take_back tell a younger message from an older
    // one.
    seq = ++next_seq_;
    holders_.emplace(seq, Holder{std::move(client), 0, false, false, std::move(taken_back)});
  }
  // shared_from_this requires the space to be owned by a shared_ptr already.
  return std::unique_ptr<Claim>(new Claim(shared_from_this(), seq));
}

std::string SpillSpace::take(std::uint64_t seq, std::uint64_t bytes) {
  // Callbacks are gathered under the lock and run after it is dropped, so one that calls back into
  // this space does not meet its own lock.
  std::vector<TakenBack> calls;
  {
    telemetry::MutexLock lock(mutex_);
    const auto found = holders_.find(seq);
    // A message that lost its bytes stays registered until its claim goes, and is refused here
    // from then on.
    if (found == holders_.end() || found->second.taken_back) return kOverShare;
    Holder& holder = found->second;
    // Compared by subtraction because held_ + bytes could wrap; the min keeps the difference from
    // going below zero.
    if (bytes > bound_ - std::min(bound_, held_)) {
      std::map<std::string, std::uint64_t> demands = by_client_;
      demands[holder.client] += bytes;
      const std::map<std::string, std::uint64_t> shares = max_min_shares(demands, bound_);
      // The asker is judged on what it holds plus what it asks for. A refusal blames the share
      // only if other clients hold bytes too; a client alone has simply filled the space.
      if (demands[holder.client] > shares.at(holder.client)) {
        return demands.size() > 1 ? kOverShare : kFull;
      }
      if (!take_back(shares, holder.client, held_ + bytes - bound_, calls)) return kFull;
    }
    holder.held += bytes;
    by_client_[holder.client] += bytes;
    held_ += bytes;
  }
  for (const TakenBack& taken : calls) {
    if (taken.call) taken.call(kOverShare);
  }
  return "";
}

// Picks one victim per round: the youngest eligible message of the client furthest above its
// share. With a bound of 100, one client holding two messages of 40 and another asking for 30, the
// shares are 70 and 30 and 10 bytes are needed, so the first client's younger message goes and 40
// are freed. Returns false with nothing changed if the candidates run out first. Call with mutex_
// held.
bool SpillSpace::take_back(const std::map<std::string, std::uint64_t>& shares,
                           const std::string& asker, std::uint64_t needed,
                           std::vector<TakenBack>& calls) {
  // Chosen first, taken back only once enough is found.
  std::map<std::string, std::uint64_t> held = by_client_;
  std::vector<Holder*> chosen;
  std::uint64_t freed = 0;
  while (freed < needed) {
    Holder* victim = nullptr;
    std::uint64_t most = 0;
    // Each client's youngest message that may be taken back.
    std::map<std::string, Holder*> youngest;
    for (auto& [seq, holder] : holders_) {
      if (holder.taken_back || holder.kept || holder.held == 0 || holder.client == asker) continue;
      if (std::find(chosen.begin(), chosen.end(), &holder) != chosen.end()) continue;
      // A later holder overwrites an earlier one, so this relies on holders_ being walked in
      // ascending sequence order.
      youngest[holder.client] = &holder;
    }
    for (const auto& [client, holder] : youngest) {
      const std::uint64_t bytes = held[client];
      const auto share = shares.find(client);
      const std::uint64_t fair = share == shares.end() ? 0 : share->second;
      if (bytes > fair && bytes - fair > most) {
        most = bytes - fair;
        victim = holder;
      }
    }
    if (victim == nullptr) return false;
    chosen.push_back(victim);
    freed += victim->held;
    // Lowered in the copy only, so the next round ranks this client by what it would have left.
    held[victim->client] -= victim->held;
  }
  for (Holder* victim : chosen) {
    victim->taken_back = true;
    held_ -= victim->held;
    auto client = by_client_.find(victim->client);
    client->second -= victim->held;
    if (client->second == 0) by_client_.erase(client);
    // Zeroed so that release does not subtract the same bytes a second time.
    victim->held = 0;
    calls.push_back({std::move(victim->on_taken_back)});
  }
  return true;
}

void SpillSpace::release(std::uint64_t seq) {
  telemetry::MutexLock lock(mutex_);
  const auto found = holders_.find(seq);
  if (found == holders_.end()) return;
  const Holder& holder = found->second;
  // A holder with no bytes may have no entry in by_client_, so the lookup below must not be
  // reached for it.
  if (holder.held != 0) {
    held_ -= holder.held;
    auto client = by_client_.find(holder.client);
    client->second -= holder.held;
    if (client->second == 0) by_client_.erase(client);
  }
  holders_.erase(found);
}

void SpillSpace::keep(std::uint64_t seq) {
  telemetry::MutexLock lock(mutex_);
  const auto found = holders_.find(seq);
  // Nothing here clears the mark: the message is exempt from take_back until it is released.
  if (found != holders_.end()) found->second.kept = true;
}

SpillSpace::Claim::~Claim() { space_->release(seq_); }

void SpillSpace::Claim::keep() { space_->keep(seq_); }

std::string SpillSpace::Claim::take(std::uint64_t bytes) { return space_->take(seq_, bytes); }

}  // namespace qel::transport
