#include "business/receiving_room.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "business/session_state.h"
#include "protocol/chunk_frame_decoder.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {

namespace {

// A chunk at the stream's next offset whose data its reservation still has
// room for.
bool fits(std::uint64_t received, std::uint64_t reserved, const protocol::ChunkFrame& frame) {
  return frame.offset == received && received <= reserved &&
         frame.data_len <= reserved - received;
}

// Whether the chunk frame `ask` begins belongs to a stream of `state` that
// declared its size and reserved it, in order, within it and within the
// chunk limit (a larger chunk is refused once received: room like any
// message, not a stream's, so it cannot be sent again and again for free).
bool covered_by_stream(SessionState& state, const ReceivingRoom::Ask& ask,
                       std::uint64_t max_chunk_data_bytes) {
  if (!ask.binary || !ask.final_frame) return false;
  const protocol::FrameParseResult parsed = protocol::parse_frame_head(
      ask.head, ask.head_size, ask.needed, ReceivingRoom::kLargestMessage);
  const auto* frame = std::get_if<protocol::ChunkFrame>(&parsed);
  // Bytes past the data would be no part of the stream.
  if (frame == nullptr || ask.needed != frame->header_size + frame->data_len) return false;
  if (max_chunk_data_bytes != 0 && frame->data_len > max_chunk_data_bytes) return false;
  telemetry::MutexLock lock(state.mutex);
  if (frame->kind == protocol::FrameKind::WriteChunk) {
    const auto found = state.write_batches.find(frame->batch_id);
    if (found == state.write_batches.end() || !found->second) return false;
    const WriteBatchStream::Item* item = found->second->find_item(frame->item_id);
    // A staged item's reservation is on disk, not in memory.
    return item != nullptr && !item->staged && !item->failed &&
           fits(item->received, item->bytes, *frame);
  }
  if (frame->kind == protocol::FrameKind::AppendChunk) {
    const auto found = state.append_streams.find(frame->block_id);
    if (found == state.append_streams.end() || !found->second) return false;
    const AppendStream& stream = *found->second;
    return stream.open && stream.bytes != 0 && !stream.intake_failure &&
           fits(stream.received, stream.budget.buffered_bytes(), *frame);
  }
  return false;
}

}  // namespace

ReceivingRoom::Sizes ReceivingRoom::sizes_for(std::uint64_t node_budget) {
  if (node_budget == 0) {
    const std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max() / 4;
    return {unbounded, unbounded};
  }
  return {std::max<std::uint64_t>(8 * kSmallMessage, node_budget / 8),
          std::max<std::uint64_t>(2 * kLargestMessage, node_budget / 8 * 3)};
}

ReceivingRoom::ReceivingRoom(Sizes sizes, std::uint64_t max_chunk_data_bytes,
                             std::function<Clock::time_point()> clock)
    : max_chunk_data_bytes_(max_chunk_data_bytes),
      clock_(clock ? std::move(clock) : [] { return Clock::now(); }) {
  telemetry::MutexLock lock(mutex_);
  small_.size = sizes.small;
  large_.size = sizes.large;
}

ReceivingRoom::Grant ReceivingRoom::take(Holding& holding, const Ask& ask, SessionState* state) {
  if (holding.seq == 0 && !holding.drawn_on_stream && state != nullptr &&
      covered_by_stream(*state, ask, max_chunk_data_bytes_)) {
    holding.drawn_on_stream = true;
  }
  if (holding.drawn_on_stream) return Grant{ask.needed};

  const Clock::time_point now = clock_();
  Grant grant;
  Calls calls;
  {
    telemetry::MutexLock lock(mutex_);
    if (holding.giving_way) return {};
    // One frame ending its message within kSmallMessage never grows: only
    // a part's own messages ever ask it.
    if (holding.part == Part::small && ask.needed > kSmallMessage) {
      leave(holding);
      wake_waiters(small_, now, calls);
    }
    if (holding.part == Part::none) enter(holding, ask, now);
    holding.message = ask.message;
    holding.deadline = ask.deadline;
    holding.woken = false;
    // At a frame's end the session asks for one byte of the next frame,
    // whose length only its header tells: the next is taken to be as long
    // as the last, so the message waits for, and is judged by, a real step.
    std::uint64_t needed = ask.needed;
    if (ask.filled != 0 && ask.needed == ask.filled + 1) {
      holding.frame_from = ask.filled;
      needed = std::max(ask.needed, std::min(ask.filled + holding.frame, kLargestMessage));
    } else {
      holding.frame = ask.needed - holding.frame_from;
    }
    Pool& part = pool(holding.part);
    const std::uint64_t more = needed > holding.held ? needed - holding.held : 0;
    Client& client = part.clients[holding.client];
    const bool older_waits = !client.waiting.empty() && *client.waiting.begin() < holding.seq;
    const std::uint64_t keep = kept_from(part, holding, now);
    const std::uint64_t free = free_in(part);
    if (more == 0) {
      grant.room = holding.held;
    } else if (!older_waits && free >= keep + more) {
      part.used += more;
      client.held += more;
      holding.held += more;
      stop_waiting(part, holding);
      grant.room = holding.held;
    } else {
      holding.wanted = needed;
      wait(part, holding, now);
      reclaim(part, now, calls);
    }
  }
  calls.run();
  return grant;
}

void ReceivingRoom::Calls::run() const {
  for (const Victim& victim : victims) {
    if (victim.give_way) victim.give_way(victim.message, victim.why);
  }
  for (const auto& wake : wakes) wake();
}

std::uint64_t ReceivingRoom::free_in(const Pool& part) {
  return part.size > part.used ? part.size - part.used : 0;
}

std::uint64_t ReceivingRoom::coming(const Pool& part) {
  std::uint64_t room = free_in(part);
  for (const auto& [seq, holder] : part.holders) {
    if (holder->giving_way) room += holder->held;
  }
  return room;
}

double ReceivingRoom::over_share(const std::map<std::string, double>& held,
                                 const std::map<std::string, double>& share,
                                 const std::string& client) {
  const auto of = [&client](const std::map<std::string, double>& by_client) {
    const auto found = by_client.find(client);
    return found == by_client.end() ? 0.0 : found->second;
  };
  return of(held) - of(share);
}

std::uint64_t ReceivingRoom::step(const Holding& waiter) {
  return waiter.wanted > waiter.held ? waiter.wanted - waiter.held : 0;
}

void ReceivingRoom::enter(Holding& holding, const Ask& ask, Clock::time_point now) {
  const bool small = ask.final_frame && ask.needed <= kSmallMessage;
  if (holding.entered == Clock::time_point{}) holding.entered = now;
  holding.part = small ? Part::small : Part::large;
  holding.seq = ++arrivals_;
  holding.client = holding.peer.empty() ? "#" + std::to_string(holding.seq) : holding.peer;
  Pool& part = pool(holding.part);
  part.holders.emplace(holding.seq, &holding);
  Client& client = part.clients[holding.client];
  ++client.messages;
  // A message moved from the small part brings what it read along.
  client.held += holding.held;
  part.used += holding.held;
}

void ReceivingRoom::leave(Holding& holding) {
  if (holding.part == Part::none) return;
  Pool& part = pool(holding.part);
  part.holders.erase(holding.seq);
  const auto found = part.clients.find(holding.client);
  if (found != part.clients.end()) {
    Client& client = found->second;
    client.held -= std::min(client.held, holding.held);
    client.waiting.erase(holding.seq);
    if (--client.messages == 0) part.clients.erase(found);
  }
  part.used -= std::min(part.used, holding.held);
  unkeep(part, holding);
  holding.waiting_since = {};
  holding.part = Part::none;
}

void ReceivingRoom::wait(Pool& part, Holding& holding, Clock::time_point now) {
  if (waiting(holding)) return;
  holding.waiting_since = now;
  part.clients[holding.client].waiting.insert(holding.seq);
}

void ReceivingRoom::stop_waiting(Pool& part, Holding& holding) {
  if (!waiting(holding)) return;
  holding.waiting_since = {};
  holding.wanted = 0;
  part.clients[holding.client].waiting.erase(holding.seq);
  unkeep(part, holding);
}

void ReceivingRoom::unkeep(Pool& part, const Holding& holding) {
  if (part.first == &holding) part.first = nullptr;
  if (part.covered == &holding) part.covered = nullptr;
  if (part.claimant != &holding) return;
  part.claimant = nullptr;
  // What the claim freed for the line's first stays its until the line is
  // looked at again.
  if (part.covered != nullptr) part.first = std::exchange(part.covered, nullptr);
}

std::uint64_t ReceivingRoom::kept_from(Pool& part, const Holding& asker, Clock::time_point now) {
  const Holding* kept = kept_for(part, now);
  if (kept == nullptr) return 0;
  std::uint64_t keep = kept != &asker ? step(*kept) : 0;
  if (kept == part.claimant && part.covered != nullptr && part.covered != &asker) {
    keep += step(*part.covered);
  }
  return keep;
}

std::vector<ReceivingRoom::Holding*> ReceivingRoom::line(const Pool& part, Clock::time_point now) {
  struct Place {
    bool fresh;  // holds nothing yet and waited less than kGrace
    std::uint64_t client_held;
    Clock::time_point client_since;  // its client's longest wait began
    const std::string* client;
    std::uint64_t seq;
    Holding* holding;
    bool operator<(const Place& other) const {
      if (fresh != other.fresh) return other.fresh;
      if (client_held != other.client_held) return client_held < other.client_held;
      if (client_since != other.client_since) return client_since < other.client_since;
      if (*client != *other.client) return *client < *other.client;
      return seq < other.seq;
    }
  };
  std::vector<Place> places;
  for (const auto& [key, client] : part.clients) {
    Clock::time_point since = Clock::time_point::max();
    for (const std::uint64_t seq : client.waiting) {
      since = std::min(since, part.holders.at(seq)->waiting_since);
    }
    for (const std::uint64_t seq : client.waiting) {
      Holding* holding = part.holders.at(seq);
      const bool fresh = holding->held == 0 && now - holding->waiting_since < kGrace;
      places.push_back({fresh, client.held, since, &key, seq, holding});
    }
  }
  std::sort(places.begin(), places.end());
  std::vector<Holding*> order;
  order.reserve(places.size());
  for (const Place& place : places) order.push_back(place.holding);
  return order;
}

ReceivingRoom::Holding* ReceivingRoom::kept_for(Pool& part, Clock::time_point now) {
  if (part.first_found == Clock::time_point{} || now - part.first_found >= kReclaimEvery) {
    part.first = keeps_room(part, line(part, now), now);
    part.first_found = now;
  }
  Holding* first = part.first;
  return first != nullptr && now - first->waiting_since >= kReclaimAfter ? first : nullptr;
}

ReceivingRoom::Holding* ReceivingRoom::keeps_room(const Pool& part,
                                                  const std::vector<Holding*>& order,
                                                  Clock::time_point now) {
  if (part.claimant != nullptr && now - part.claimed < kReclaimAfter) return part.claimant;
  if (order.empty()) return nullptr;
  Holding* first = order.front();
  // Its client's the only one in the part: keeping room for it takes none
  // from another, and its other messages would only fill the part with halves.
  if (part.clients.size() == 1) return first;
  // A client lately below the least pace would keep room from those
  // reading on.
  if (shed_for_pace(part, first->client, now)) return nullptr;
  if (now - first->waiting_since >= kKeptAnyway) return first;
  // Room that is free or giving way, and the room of every client further
  // over its share than the first would be over its own once it stepped:
  // keeping room otherwise would take it from the fairer.
  const std::map<std::string, double> share = shares(part);
  const std::map<std::string, double> held = held_by_client(part);
  const double over_after =
      over_share(held, share, first->client) + static_cast<double>(step(*first));
  double lacking = static_cast<double>(step(*first)) - static_cast<double>(coming(part));
  for (const auto& [client, bytes] : held) {
    if (client != first->client && over_share(held, share, client) > std::max(0.0, over_after) + 1) {
      lacking -= bytes;
    }
  }
  return lacking <= 0 ? first : nullptr;
}

std::map<std::string, double> ReceivingRoom::shares(const Pool& part) {
  // What each client holds or waits for.
  std::map<std::string, double> demand;
  for (const auto& [seq, holder] : part.holders) {
    if (!holder->giving_way) {
      demand[holder->client] += static_cast<double>(std::max(holder->held, holder->wanted));
    }
  }
  std::vector<std::pair<double, std::string>> by_demand;
  for (const auto& [client, wants] : demand) by_demand.emplace_back(wants, client);
  std::sort(by_demand.begin(), by_demand.end());
  std::map<std::string, double> share;
  double left = static_cast<double>(part.size);
  std::size_t clients = by_demand.size();
  for (const auto& [wants, client] : by_demand) {
    share[client] = std::min(wants, left / static_cast<double>(clients--));
    left -= share[client];
  }
  return share;
}

bool ReceivingRoom::shed_for_pace(const Pool& part, const std::string& client,
                                  Clock::time_point now) {
  const auto found = part.slow.find(client);
  return found != part.slow.end() && now - found->second < kPaceShedFor;
}

bool ReceivingRoom::whole(const Holding& holder, Clock::time_point now) {
  return holder.pace && holder.pace(now).whole;
}

bool ReceivingRoom::below_floor(const Holding& holder, Clock::time_point now) {
  if (!holder.pace) return false;
  const transport::SenderPace::Reading reading = holder.pace(now);
  return !reading.whole && !reading.held && reading.own >= kGrace &&
         reading.pace < static_cast<double>(kMinPace);
}

void ReceivingRoom::wake_waiters(Pool& part, Clock::time_point now, Calls& calls) {
  std::uint64_t free = free_in(part);
  const std::vector<Holding*> order = line(part, now);
  std::set<std::string> blocked;  // clients whose oldest waiter cannot step
  for (Holding* waiter : order) {
    if (free == 0) return;
    if (waiter->giving_way || blocked.contains(waiter->client)) continue;
    const std::uint64_t more = step(*waiter);
    if (more <= free) {
      free -= more;
      if (!waiter->woken && waiter->wake) {
        waiter->woken = true;
        calls.wakes.push_back(waiter->wake);
      }
      continue;
    }
    blocked.insert(waiter->client);
    // Room is kept for the line's first once it waited long enough.
    if (waiter == part.first && now - waiter->waiting_since >= kReclaimAfter) return;
  }
}

void ReceivingRoom::mark_giving_way(Holding& holder, std::string why, Calls& calls) {
  holder.giving_way = true;
  if (waiting(holder)) stop_waiting(pool(holder.part), holder);
  calls.victims.push_back({holder.give_way, holder.message, std::move(why)});
}

void ReceivingRoom::reclaim(Pool& part, Clock::time_point now, Calls& calls) {
  if (now - part.last_reclaim < kReclaimEvery) return;
  part.last_reclaim = now;
  // A waiter told now has time to try again.
  for (const auto& [seq, holder] : part.holders) {
    const Clock::duration last_call =
        std::min<Clock::duration>(kLastCall, (holder->deadline - holder->entered) / 4);
    if (waiting(*holder) && holder->deadline != Clock::time_point{} &&
        holder->deadline - now < last_call) {
      mark_giving_way(*holder, "message gives way: no room came for it before its deadline",
                      calls);
    }
  }
  const std::vector<Holding*> order = line(part, now);
  part.first = keeps_room(part, order, now);
  part.first_found = now;
  if (order.empty() || now - order.front()->waiting_since < kReclaimAfter) return;
  Holding& head = *order.front();
  Holding* const kept = part.first;
  std::uint64_t room_coming = coming(part);
  if (room_coming >= step(kept != nullptr ? *kept : head)) return;

  // Below the least pace, whoever it is, youngest first.
  for (auto it = part.holders.rbegin(); it != part.holders.rend(); ++it) {
    Holding& holder = *it->second;
    if (holder.giving_way || !below_floor(holder, now)) continue;
    room_coming += holder.held;
    part.slow[holder.client] = now;
    mark_giving_way(holder,
                    "message gives way: it brought less than " + std::to_string(kMinPace) +
                        " B/s while others wait (held=" + std::to_string(holder.held) + " bytes)",
                    calls);
  }

  // The first waiter that can takes room back from clients further over
  // theirs than it will be; the room kept for the line's first stays its.
  std::erase_if(part.slow, [&](const auto& slow) { return now - slow.second >= kPaceShedFor; });
  const std::map<std::string, double> share = shares(part);
  // Nothing is marked below until a claim succeeds and returns; a claim
  // that fails puts back what it counted as freed.
  std::map<std::string, double> held = held_by_client(part);
  int claimants = 0;
  std::set<std::string> looked;  // a client claims for its oldest waiter only
  for (Holding* claimant : order) {
    if (claimant->giving_way || !looked.insert(claimant->client).second) continue;
    if (now - claimant->waiting_since < kReclaimAfter) continue;
    if (shed_for_pace(part, claimant->client, now)) continue;
    if (++claimants > kClaimantsLooked) break;
    const std::uint64_t need =
        step(*claimant) + (kept == nullptr || claimant == kept ? 0 : step(*kept));
    if (room_coming >= need) return;
    // Only from clients further over their share than it will be over its
    // own, wherever it stands: two clients wanting the same never take it
    // from each other in turn.
    const double over_after = std::max(
        0.0, over_share(held, share, claimant->client) + static_cast<double>(step(*claimant)));
    // Chosen first (marked so as not to be chosen twice), told only if
    // they let it step.
    std::vector<Holding*> victims;
    std::uint64_t freed = room_coming;
    while (freed < need) {
      Holding* victim = youngest_most_over(part, held, share, *claimant, over_after, now);
      if (victim == nullptr) break;
      victim->giving_way = true;
      victims.push_back(victim);
      freed += victim->held;
      held[victim->client] -= static_cast<double>(victim->held);
    }
    for (Holding* victim : victims) {
      victim->giving_way = false;
      if (freed < need) held[victim->client] += static_cast<double>(victim->held);
    }
    if (freed < need) continue;
    part.claimant = claimant;
    part.claimed = now;
    part.covered = kept != claimant ? kept : nullptr;
    part.first = claimant;
    for (Holding* victim : victims) {
      mark_giving_way(*victim,
                      "message gives way: its client holds more than its share of the room "
                      "while others wait (held=" + std::to_string(victim->held) + " bytes)",
                      calls);
    }
    return;
  }

  // Not enough, and nothing reads on: the line would never move.
  for (const auto& [seq, holder] : part.holders) {
    if (!holder->giving_way && holder->held != 0 && !waiting(*holder)) return;
  }
  if (head.giving_way || now - part.last_stuck < kReclaimAfter) return;
  Holding* victim = youngest_most_over(part, held, share, head,
                                       std::numeric_limits<double>::lowest(), now);
  if (victim == nullptr) return;
  part.last_stuck = now;
  mark_giving_way(*victim,
                  "message gives way: room for messages being received is full and none "
                  "reads on (held=" + std::to_string(victim->held) + " bytes)",
                  calls);
}

std::map<std::string, double> ReceivingRoom::held_by_client(const Pool& part) {
  std::map<std::string, double> held;
  for (const auto& [seq, holder] : part.holders) {
    if (!holder->giving_way) held[holder->client] += static_cast<double>(holder->held);
  }
  return held;
}

ReceivingRoom::Holding* ReceivingRoom::youngest_most_over(
    const Pool& part, const std::map<std::string, double>& held,
    const std::map<std::string, double>& share, const Holding& spared, double above,
    Clock::time_point now) {
  Holding* victim = nullptr;
  double most = 0;
  for (auto it = part.holders.rbegin(); it != part.holders.rend(); ++it) {
    Holding& holder = *it->second;
    if (&holder == &spared || holder.giving_way || holder.held == 0 || whole(holder, now)) {
      continue;
    }
    const double over = over_share(held, share, holder.client);
    // A byte's margin: equal shares may differ in their last bits.
    if (over <= above + 1) continue;
    if (victim == nullptr || over > most) {
      victim = &holder;
      most = over;
    }
  }
  return victim;
}

void ReceivingRoom::give_back(Holding& holding) {
  const Clock::time_point now = clock_();
  Calls calls;
  {
    telemetry::MutexLock lock(mutex_);
    const Part was = holding.part;
    leave(holding);
    // Everything but what the owner set starts afresh.
    Holding fresh;
    fresh.peer = std::move(holding.peer);
    fresh.pace = std::move(holding.pace);
    fresh.give_way = std::move(holding.give_way);
    fresh.wake = std::move(holding.wake);
    holding = std::move(fresh);
    if (was != Part::none) wake_waiters(pool(was), now, calls);
  }
  calls.run();
}

std::uint64_t ReceivingRoom::held() const {
  telemetry::MutexLock lock(mutex_);
  return small_.used + large_.used;
}

ReceivingRoom::Sizes ReceivingRoom::free() const {
  telemetry::MutexLock lock(mutex_);
  return {free_in(small_), free_in(large_)};
}

}  // namespace qel::business
