#include "business/receiving_room.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "business/session_state.h"
#include "protocol/chunk_frame_decoder.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {

namespace {

double seconds(ReceivingRoom::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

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
  if (holding.place == 0 && !holding.drawn_on_stream && state != nullptr &&
      covered_by_stream(*state, ask, max_chunk_data_bytes_)) {
    holding.drawn_on_stream = true;
  }
  if (holding.drawn_on_stream) return Grant{ask.needed};

  const Clock::time_point now = clock_();
  // The sender's own time, read before the room's lock: only the read-ahead
  // and the grant's stamp need it.
  const Clock::duration own = holding.pace ? holding.pace(now).own : Clock::duration{};
  Grant grant;
  Calls calls;
  {
    telemetry::MutexLock lock(mutex_);
    if (holding.giving_way) return {};
    const bool small_message = ask.needed <= kSmallMessage;
    if (holding.place == 0) {
      const Part part = small_message ? Part::small : Part::large;
      const auto gave_way = gave_way_.find(holding.peer);
      if (gave_way != gave_way_.end()) holding.peer_gave_way = gave_way->second;
      holding.place = line_place(pool(part), holding, now);
      holding.peer_part = part;
      enter(holding, part);
    }
    holding.message = ask.message;
    holding.needed = ask.needed;
    holding.filled = ask.filled;
    holding.last_frame = ask.final_frame;
    holding.deadline = ask.deadline;
    // Past the small part's messages: it waits in the large part's line.
    if (holding.part == Part::small && !small_message) move_to_large(holding);

    Pool& part = pool(holding.part);
    const std::uint64_t wanted =
        std::min(ask.needed, ask.filled + read_ahead(holding, ask, own));
    // A message that crossed from the small part brings what it read along.
    const std::uint64_t carried = holding.crossing ? holding.held : 0;
    const std::uint64_t more = wanted > holding.held ? wanted - holding.held + carried : 0;
    const std::uint64_t free = free_room(part);
    // Past half the part what its front still lacks to its frame's end is
    // kept for it, so the part fills with messages that complete rather
    // than with halves; so is, for every other holder ahead of it reading
    // on, what that one would bring over the next second.
    const Holding* first = more != 0 && past_half(part, free, more) ? front(part, now) : nullptr;
    const std::uint64_t available =
        more == 0 ? 0
                  : available_beside(holding, free, first,
                                     kept_ahead(part, holding.place, first, now));
    if (more == 0) {
      grant = Grant{holding.held};
    } else if (!older_waits(part, holding, first) && may_step(available, more, carried)) {
      const std::uint64_t taken = std::min(more, available);
      // A new reader may be the front none was.
      if (part.front == nullptr) part.front_found = {};
      part.used += taken;
      holding.held += taken - carried;
      if (carried != 0) holding.crossed_at = ask.filled;
      holding.granted_at_filled = ask.filled;
      holding.granted_at_own = own;
      crossing_used_ -= carried;
      holding.crossing = false;
      part.waiting.erase(holding.place);
      holding.waiting_since = {};
      holding.wanted = 0;
      note_kept(part, holding, now);
      grant = Grant{holding.held};
    } else {
      if (holding.waiting_since == Clock::time_point{}) {
        holding.waiting_since = now;
        part.waiting.insert(holding.place);
        note_kept(part, holding, now);
      }
      holding.wanted = wanted;
      calls.victims = reclaim(part, now);
    }
    // The line may have moved, or room come free as this message left the
    // small part or was taken by the large one: those it lets step ask
    // again at once. Its own ask was just answered, so it is not woken, and
    // its wake is due again once it waits.
    holding.woken = true;
    wake_waiters(small_, now, calls);
    wake_waiters(large_, now, calls);
    holding.woken = false;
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

std::uint64_t ReceivingRoom::line_place(Pool& part, const Holding& holding,
                                        Clock::time_point now) {
  ++arrivals_;
  std::uint64_t turn = arrivals_;
  // Behind everyone who came meanwhile by kPeerSpacing arrivals for each of
  // the peer's messages already in the part.
  if (!holding.peer.empty()) turn += kPeerSpacing * part.peers[holding.peer]++;
  // A peer whose message was just made to give way comes back behind the
  // messages waiting now, not ahead of them.
  if (peer_gave_way_lately(holding, now)) turn += kGaveWaySpacing;
  // Unique whatever the turn: arrivals apart tell equal turns apart.
  return turn << 16 | (arrivals_ & 0xffff);
}

void ReceivingRoom::note_gave_way(const std::string& peer, Clock::time_point now) {
  if (peer.empty()) return;
  // Only the peers that gave way lately are remembered.
  std::erase_if(gave_way_, [&](const auto& entry) { return now - entry.second >= kGaveWayBehind; });
  Clock::time_point& last = gave_way_[peer];
  // Its holders were told already when another of its messages gave way in
  // the same look.
  if (last == now) return;
  last = now;
  for (Pool* part : {&small_, &large_}) {
    for (auto& [place, holder] : part->holders) {
      if (holder->peer == peer) holder->peer_gave_way = now;
    }
  }
}

void ReceivingRoom::enter(Holding& holding, Part part) {
  holding.part = part;
  pool(part).holders.emplace(holding.place, &holding);
}

void ReceivingRoom::leave(Holding& holding) {
  if (holding.part == Part::none) return;
  Pool& part = pool(holding.part);
  part.holders.erase(holding.place);
  part.waiting.erase(holding.place);
  if (part.front == &holding) {
    part.front = nullptr;
    part.front_found = {};
  }
  forget_kept(part, holding);
  (holding.crossing ? crossing_used_ : part.used) -= holding.held;
  holding.crossing = false;
  holding.part = Part::none;
}

void ReceivingRoom::move_to_large(Holding& holding) {
  // What it read is counted apart until the large part takes it, so it
  // leaves the small part's line at once, holds no place there and takes no
  // large room from the message the large part lets grow.
  leave(holding);
  holding.waiting_since = {};
  enter(holding, Part::large);
  holding.crossing = true;
  crossing_used_ += holding.held;
}

std::uint64_t ReceivingRoom::free_room(const Pool& part) const {
  std::uint64_t used = part.used;
  // What crossing messages read past their allowance is still memory: the
  // small part's room is that much smaller until the large part takes them.
  if (&part == &small_ && crossing_used_ > small_.size) used += crossing_used_ - small_.size;
  return part.size > used ? part.size - used : 0;
}

ReceivingRoom::Standing ReceivingRoom::standing(const Holding& holder, Clock::time_point now) {
  Standing standing;
  if (!holder.pace) return standing;
  const transport::SenderPace::Reading reading = holder.pace(now);
  standing.pace = reading.pace;
  standing.recent = reading.recent;
  standing.quiet = reading.quiet;
  standing.filled = std::max(reading.brought, holder.filled);
  standing.held = reading.held;
  // What it read in the small part is no sign it reads on in the large one:
  // it has not brought anything lately until it brought a read-ahead there.
  if (holder.crossed_at != 0 && standing.filled < holder.crossed_at + kReadAhead) {
    standing.quiet = std::max<Clock::duration>(standing.quiet, kFrontQuiet);
  }
  // A peer that lately held room it did not fill has shown it stops: its
  // messages have no window to pause in.
  if (peer_gave_way_lately(holder, now)) {
    standing.pace = std::min(standing.pace, reading.recent);
  }
  const double remaining = static_cast<double>(
      holder.needed > standing.filled ? holder.needed - standing.filled : 0);
  // The node's own waits never shorten the time a sender has.
  const double left = holder.deadline == Clock::time_point{}
                          ? std::numeric_limits<double>::infinity()
                          : seconds(holder.deadline + reading.held_back - now);
  standing.needed = left > 0 ? remaining / left : std::numeric_limits<double>::infinity();
  standing.needed =
      std::max(standing.needed, static_cast<double>(transport::SenderPace::kMinPace));
  // A message only just begun has no pace to judge yet.
  standing.judged = reading.own >= kGrace;
  // A message come whole (its handler, or a parse off the strand, holds
  // it) owes no pace.
  const bool whole = holder.last_frame && remaining == 0;
  standing.on_pace = !holder.giving_way && (whole || standing.pace >= standing.needed);
  standing.can_finish = left > 0 && standing.pace * left >= remaining;
  return standing;
}

std::uint64_t ReceivingRoom::to_end(const Holding& holder) {
  // Where a message in many frames ends is unknown: in the small part, its
  // end there; in the large, the largest message's, so the room kept for a
  // front always lets it end.
  const std::uint64_t end = holder.last_frame           ? holder.needed
                            : holder.part == Part::small ? kSmallMessage
                                                         : std::max(holder.needed, kLargestMessage);
  const std::uint64_t carried = holder.crossing ? holder.held : 0;
  return (end > holder.held ? end - holder.held : 0) + carried;
}

bool ReceivingRoom::peer_gave_way_lately(const Holding& holder, Clock::time_point now) {
  return holder.peer_gave_way != Clock::time_point{} && now - holder.peer_gave_way < kGaveWayBehind;
}

bool ReceivingRoom::ends_soon(const Holding& holder, const Standing& standing) {
  const std::uint64_t unread = holder.held > standing.filled ? holder.held - standing.filled : 0;
  const std::uint64_t left = to_end(holder) + unread;
  return static_cast<double>(left) <= standing.recent * seconds(kStaysFrontFor);
}

bool ReceivingRoom::brings_needed_pace(const Standing& standing) {
  return standing.on_pace && standing.recent >= standing.needed;
}

bool ReceivingRoom::brought_lately(const Standing& standing) {
  return standing.quiet < kFrontQuiet;
}

bool ReceivingRoom::may_lead(const Holding& holder, const Standing& standing) {
  // Holding the part's own room and bringing the pace it needs, over its
  // window and now, and lately, short of its frame's end. One crossing from
  // the small part paced itself there and holds none of this part's room
  // yet.
  return !holder.giving_way && !holder.crossing && holder.held != 0 &&
         brings_needed_pace(standing) && brought_lately(standing) && to_end(holder) != 0;
}

bool ReceivingRoom::front_fresh(const Pool& part, Clock::time_point now) {
  // Looked at at most every kReclaimEvery: paces change slower than that.
  return part.front_found != Clock::time_point{} && now - part.front_found < kReclaimEvery &&
         (part.front == nullptr || !part.front->giving_way);
}

ReceivingRoom::Holding* ReceivingRoom::find_front(const Pool& part, Clock::time_point now) {
  // The front stays while it may lead and would reach its frame's end
  // within kStaysFrontFor at the pace it brings now, so the room it was
  // kept is its own; a slow front hands it on to one that ends sooner.
  if (part.front != nullptr) {
    const Standing standing = ReceivingRoom::standing(*part.front, now);
    if (may_lead(*part.front, standing) &&
        static_cast<double>(to_end(*part.front)) <= standing.recent * seconds(kStaysFrontFor)) {
      return part.front;
    }
  }
  Holding* found = nullptr;
  double soonest = std::numeric_limits<double>::infinity();
  for (const auto& [place, holder] : part.holders) {
    const Standing standing = ReceivingRoom::standing(*holder, now);
    if (!may_lead(*holder, standing)) continue;
    const double done_in = static_cast<double>(to_end(*holder)) / standing.recent;
    if (done_in < soonest) {
      soonest = done_in;
      found = holder;
    }
  }
  return found;
}

ReceivingRoom::Holding* ReceivingRoom::front(Pool& part, Clock::time_point now) {
  if (!front_fresh(part, now)) {
    part.front_found = now;
    part.front = find_front(part, now);
  }
  return part.front;
}

std::uint64_t ReceivingRoom::keep_for(const Holding& holder, Clock::time_point now) {
  // Only a holder of the part's own room that reads on is kept any.
  if (holder.giving_way || holder.crossing || holder.held == 0 ||
      holder.waiting_since != Clock::time_point{}) {
    return 0;
  }
  const Standing standing = ReceivingRoom::standing(holder, now);
  // A message only just begun has no pace to judge yet.
  if (standing.judged && !brings_needed_pace(standing)) return 0;
  if (!brought_lately(standing)) return 0;
  const double soon = standing.recent * seconds(transport::SenderPace::kRecent);
  const std::uint64_t end = to_end(holder);
  return soon >= static_cast<double>(end) ? end : static_cast<std::uint64_t>(soon);
}

void ReceivingRoom::forget_kept(Pool& part, const Holding& holding) {
  std::erase_if(part.kept, [&](const Kept& kept) { return kept.holder == &holding; });
}

void ReceivingRoom::note_kept(Pool& part, const Holding& holding, Clock::time_point now) {
  forget_kept(part, holding);
  const std::uint64_t room = keep_for(holding, now);
  if (room != 0) part.kept.push_back(Kept{&holding, room});
}

std::vector<ReceivingRoom::Kept> ReceivingRoom::find_kept(const Pool& part,
                                                          Clock::time_point now) {
  std::vector<Kept> found;
  for (const auto& [place, holder] : part.holders) {
    const std::uint64_t room = keep_for(*holder, now);
    if (room != 0) found.push_back(Kept{holder, room});
  }
  return found;
}

bool ReceivingRoom::kept_fresh(const Pool& part, Clock::time_point now) {
  // All looked at again at most every kReclaimEvery (paces change slower
  // than that); a holder that takes room or waits is looked at as it does.
  return part.kept_found != Clock::time_point{} && now - part.kept_found < kReclaimEvery;
}

std::uint64_t ReceivingRoom::kept_ahead(Pool& part, std::uint64_t before, const Holding* front,
                                        Clock::time_point now) {
  if (!kept_fresh(part, now)) {
    part.kept_found = now;
    part.kept = find_kept(part, now);
  }
  return kept_among(part.kept, before, front);
}

std::uint64_t ReceivingRoom::kept_among(const std::vector<Kept>& kept, std::uint64_t before,
                                        const Holding* front) {
  std::uint64_t room = 0;
  for (const Kept& one : kept) {
    if (one.holder->place < before && one.holder != front) room += one.room;
  }
  return room;
}

std::uint64_t ReceivingRoom::read_ahead(const Holding& holding, const Ask& ask,
                                        Clock::duration own) {
  const std::uint64_t ahead = std::clamp(ask.filled / 4, kReadAhead, kMaxReadAhead);
  // Room a slow sender would not fill for long is room a waiter could end
  // with. Its own time: the node's waits do not make it slow.
  const Clock::duration took = own - holding.granted_at_own;
  if (holding.held == 0 || took <= kReadAheadFor) return ahead;  // no grant yet, or quick
  const std::uint64_t brought = ask.filled - std::min(ask.filled, holding.granted_at_filled);
  const double paced = static_cast<double>(brought) / seconds(took) * seconds(kReadAheadFor);
  return std::min(ahead, std::max(kReadAhead, static_cast<std::uint64_t>(paced)));
}

std::uint64_t ReceivingRoom::step(const Holding& waiter) {
  // One that crossed from the small part needs room for what it read too.
  return waiter.wanted - (waiter.crossing ? 0 : std::min(waiter.wanted, waiter.held));
}

bool ReceivingRoom::past_half(const Pool& part, std::uint64_t free, std::uint64_t more) {
  return part.size - std::min(part.size, free) + more > part.size / 2;
}

std::uint64_t ReceivingRoom::available_beside(const Holding& holding, std::uint64_t free,
                                              const Holding* first, std::uint64_t ahead) {
  const std::uint64_t kept = (first == nullptr || first == &holding ? 0 : to_end(*first)) + ahead;
  return free > kept ? free - kept : 0;
}

bool ReceivingRoom::may_step(std::uint64_t available, std::uint64_t more, std::uint64_t carried) {
  return available >= std::min(more, carried + kReadAhead);
}

void ReceivingRoom::wake_waiters(Pool& part, Clock::time_point now, Calls& calls) {
  std::uint64_t free = free_room(part);
  // Only a take settles who the front is and what readers are kept: this
  // looks at what a take would find now, each found once.
  std::optional<const Holding*> front_now;
  std::optional<std::vector<Kept>> kept_now;
  for (const std::uint64_t place : part.waiting) {
    if (free == 0) return;
    Holding& waiter = *part.holders.at(place);
    if (waiter.giving_way) continue;  // leaves the line
    const std::uint64_t more = step(waiter);
    const std::uint64_t carried = waiter.crossing ? waiter.held : 0;
    const Holding* first = nullptr;
    if (past_half(part, free, more)) {
      if (!front_now) front_now = front_fresh(part, now) ? part.front : find_front(part, now);
      first = *front_now;
    }
    if (!kept_now) kept_now = kept_fresh(part, now) ? part.kept : find_kept(part, now);
    const std::uint64_t available =
        available_beside(waiter, free, first, kept_among(*kept_now, waiter.place, first));
    if (!may_step(available, more, carried)) {
      // Others may pass the front, none another waiter.
      if (&waiter == first) continue;
      return;
    }
    free -= std::min(more, available);
    if (!waiter.woken && waiter.wake) {
      waiter.woken = true;
      calls.wakes.push_back(waiter.wake);
    }
  }
}

bool ReceivingRoom::older_waits(const Pool& part, const Holding& holding, const Holding* front) {
  if (front == &holding) return false;
  for (const std::uint64_t place : part.waiting) {
    if (place >= holding.place) return false;
    if (front == nullptr || place != front->place) return true;
  }
  return false;
}

std::vector<ReceivingRoom::Victim> ReceivingRoom::reclaim(Pool& part, Clock::time_point now) {
  if (part.waiting.empty() || now - part.last_reclaim < kReclaimEvery) return {};
  // The line's head for taking room back: its first waiter whose peer has
  // not given way lately.
  const Holding* first_waiter = nullptr;
  for (const std::uint64_t place : part.waiting) {
    const Holding* waiter = part.holders.at(place);
    if (!peer_gave_way_lately(*waiter, now)) {
      first_waiter = waiter;
      break;
    }
  }
  if (first_waiter == nullptr) {
    part.last_reclaim = now;  // looked; its line is all peers that just gave way
    return {};
  }
  const Holding& head = *first_waiter;
  const Clock::duration waited = now - head.waiting_since;
  if (waited < kWaitBeforeReclaim) return {};
  part.last_reclaim = now;

  // Room for every message in line to take its next step, so a line of
  // many is served in one go rather than one holder at a time.
  std::uint64_t need = 0;
  for (const std::uint64_t place : part.waiting) need += step(*part.holders.at(place));
  std::uint64_t coming = free_room(part);
  // What the part's own holders leave free: crossing messages' reads past
  // their allowance come back as the large part takes them, in its turn.
  const std::uint64_t crossers_return =
      (part.size > part.used ? part.size - part.used : 0) - coming;
  bool anyone_reading = false;
  bool anyone_ending = false;  // reading on, to end its frame soon
  // Behind their pace: those that cannot finish in time first, then the
  // furthest behind, the youngest of equals.
  struct Behind {
    bool can_finish;
    double share;  // of the pace it needs
    Standing standing;
    Holding* holder;
    bool operator<(const Behind& other) const {
      if (can_finish != other.can_finish) return !can_finish;
      if (share != other.share) return share < other.share;
      return holder->place > other.holder->place;
    }
  };
  std::vector<Behind> behind;
  for (const auto& [place, holder] : part.holders) {
    if (holder->crossing) {
      continue;  // holds none of this part's room
    } else if (holder->giving_way) {
      coming += holder->held;
    } else {
      const bool reading = holder->waiting_since == Clock::time_point{};
      if (reading) anyone_reading = true;
      if (holder->held == 0) continue;
      const Standing standing = ReceivingRoom::standing(*holder, now);
      if (reading && ends_soon(*holder, standing)) anyone_ending = true;
      // A message only just begun has no pace to judge yet, and one the
      // node holds back is not judged meanwhile; a waiter whose wait is its
      // own (nothing to send, replies it does not take) is.
      if (standing.judged && !standing.on_pace && !standing.held) {
        behind.push_back({standing.can_finish, standing.pace / standing.needed, standing, holder});
      }
    }
  }
  // Room kept for a front that reads on is not the line's.
  const Holding* first = front(part, now);
  if (first != nullptr && first->waiting_since == Clock::time_point{}) {
    coming -= std::min(coming, to_end(*first));
  }
  // Nor is room kept for the others that read on.
  const std::uint64_t kept =
      kept_ahead(part, std::numeric_limits<std::uint64_t>::max(), first, now);
  coming -= std::min(coming, kept);
  if (coming >= need) return {};

  std::vector<Victim> victims;
  auto give_way = [&](Holding& holder, std::string why) {
    coming += holder.held;
    mutex_.assert_held();  // run only from reclaim, under the lock
    mark_giving_way(part, holder, std::move(why), now, victims);
  };
  std::sort(behind.begin(), behind.end());
  for (const Behind& one : behind) {
    if (coming >= need) break;
    // A waiter gives way only for the others' steps.
    if (one.holder->waiting_since != Clock::time_point{}) {
      need -= step(*one.holder);
      if (coming >= need) break;
    }
    give_way(*one.holder,
             "message gives way to others waiting for room (held=" +
                 std::to_string(one.holder->held) + " bytes, brought " +
                 std::to_string(static_cast<std::uint64_t>(one.standing.pace)) + " B/s of the " +
                 std::to_string(static_cast<std::uint64_t>(std::ceil(one.standing.needed))) +
                 " B/s it needs" + (one.can_finish ? "" : ", cannot finish in time") + ")");
  }
  if (&part == &small_ && coming < need) coming += shed_crossers(now, need - coming, victims);
  if (coming >= need || anyone_ending || waited < kStuck || now - part.last_stuck < kStuck) {
    return victims;
  }
  // Stuck only when the part's own room could never let the line's head
  // step: a line that moves in turn, or waits on the large part to take
  // what crossing messages read, sheds nobody.
  // The head steps as a take would let it: beside the room kept for a
  // front, even one that waits.
  const std::uint64_t leaves = coming + crossers_return;
  const Holding* kept_for =
      past_half(part, leaves, step(head)) && first != &head ? first : nullptr;
  if (may_step(available_beside(head, leaves, kept_for, 0), step(head),
               head.crossing ? head.held : 0)) {
    return victims;
  }
  // None will free room soon. When every holder waits, the youngest that
  // holds any of this part's room gives way, one at a time; while some read
  // on too slowly to end soon, only one whose peer gave way lately does.
  Holding* youngest = nullptr;
  for (auto it = part.holders.rbegin(); it != part.holders.rend(); ++it) {
    Holding& holder = *it->second;
    if (&holder == &head || holder.giving_way || holder.crossing || holder.held == 0) continue;
    if (peer_gave_way_lately(holder, now)) {
      youngest = &holder;
      break;
    }
    if (youngest == nullptr && !anyone_reading) youngest = &holder;
  }
  if (youngest != nullptr) {
    part.last_stuck = now;
    give_way(*youngest, "message gives way: room for messages being received is full and no "
                        "holder will end soon (held=" + std::to_string(youngest->held) + " bytes)");
  }
  return victims;
}

std::uint64_t ReceivingRoom::shed_crossers(Clock::time_point now, std::uint64_t lacking,
                                           std::vector<Victim>& victims) {
  // What crossing reads past the small part's size take from it, less what
  // those already giving way bring back.
  std::uint64_t excess = crossing_used_ > small_.size ? crossing_used_ - small_.size : 0;
  for (const auto& [place, holder] : large_.holders) {
    if (holder->crossing && holder->giving_way) excess -= std::min(excess, holder->held);
  }
  std::uint64_t returned = 0;
  for (auto it = large_.holders.rbegin(); it != large_.holders.rend(); ++it) {
    if (returned >= lacking || excess == 0) break;
    Holding& holder = *it->second;
    if (!holder.crossing || holder.giving_way || !peer_gave_way_lately(holder, now)) continue;
    const std::uint64_t back = std::min(holder.held, excess);
    excess -= back;
    returned += back;
    mark_giving_way(large_, holder,
                    "message gives way: what it read while waiting for large room keeps small "
                    "messages waiting (held=" + std::to_string(holder.held) + " bytes)",
                    now, victims);
  }
  return returned;
}

void ReceivingRoom::mark_giving_way(Pool& part, Holding& holder, std::string why,
                                    Clock::time_point now, std::vector<Victim>& victims) {
  holder.giving_way = true;
  victims.push_back(Victim{holder.give_way, holder.message, std::move(why)});
  forget_kept(part, holder);
  note_gave_way(holder.peer, now);
}

void ReceivingRoom::give_back(Holding& holding) {
  const Clock::time_point now = clock_();
  Calls calls;
  {
    telemetry::MutexLock lock(mutex_);
    const bool held_room = holding.part != Part::none;
    leave(holding);
    if (holding.place != 0 && !holding.peer.empty()) {
      auto& peers = pool(holding.peer_part).peers;
      const auto line = peers.find(holding.peer);
      if (line != peers.end() && --line->second == 0) peers.erase(line);
    }
    // Everything but what the owner set starts afresh.
    Holding fresh;
    fresh.peer = std::move(holding.peer);
    fresh.pace = std::move(holding.pace);
    fresh.give_way = std::move(holding.give_way);
    fresh.wake = std::move(holding.wake);
    holding = std::move(fresh);
    // Its room, and its place in line, go to those waiting.
    if (held_room) {
      wake_waiters(small_, now, calls);
      wake_waiters(large_, now, calls);
    }
  }
  calls.run();
}

std::uint64_t ReceivingRoom::held() const {
  telemetry::MutexLock lock(mutex_);
  return small_.used + large_.used + crossing_used_;
}

ReceivingRoom::Sizes ReceivingRoom::free() const {
  telemetry::MutexLock lock(mutex_);
  return {free_room(small_), free_room(large_)};
}

}  // namespace qel::business
