// The receiving room against scripted honest and hostile senders on the
// room's own clock, seeded mixes, each checked for what the policy promises:
// honest senders done no later beside the hostile ones than beside honest
// heavy senders of the same sizes and addresses in their place (plus a
// little), no message dropped at its deadline while it waits for room, no
// honest sender within its client's share made to give way while a client
// over its share remains, and the room within its memory bound.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "business/receiving_room.h"
#include "transport/sender_pace.h"

namespace qel::business::room_simulation {
namespace {

using Clock = ReceivingRoom::Clock;
using Seconds = std::chrono::duration<double>;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kProbe = 1024;
constexpr auto kDeadline = std::chrono::seconds(120);
// The room of a node with a 48 MiB budget.
const ReceivingRoom::Sizes kSizes = ReceivingRoom::sizes_for(48 * kMiB);
constexpr double kTick = 0.1;  // seconds between a sending sender's looks
// Seconds between the asks of a session waiting for room, as the session
// retries; a wake from the room asks at once.
constexpr double kRoomRetry = 0.02;
constexpr double kEnd = 150;   // seconds a mix runs at most

enum class Kind {
  // Honest.
  fast,        // at a fast link's pace
  slow,        // slow, on track to finish in half its deadline
  pausing,     // one pause of up to 5 s
  fast_slow,   // most at once, the rest slowly, on track
  // Hostile; each comes back when it is made to give way.
  silent,      // declares a frame, sends some of it, then nothing
  token,       // most of a frame, then a few bytes now and then
  bursts,      // bursts at the window's edge, 1.05 times the pace it needs
  keeper,      // 3/4 at once, the rest on track to end by its deadline
  gamer,       // 1 MiB in 1.9 s, then 4 s of rest, over and over
  swarm,       // many, each its own address: 28 KiB at 250 B/s
  unread,      // most of a frame, then a ping behind a reply it never reads
  crawler,     // steady just above the least pace from its first byte
};

bool honest(Kind kind) { return kind <= Kind::fast_slow; }

struct Script {
  Kind kind = Kind::fast;
  std::uint64_t length = 0;  // the message's bytes
  std::uint64_t frame = 0;   // its frames' bytes (length: one frame)
  double start = 0;          // seconds into the mix
  double rate = 0;           // bytes per second while it sends
  std::uint64_t first = 0;   // sent at once at the start
  double pause_at = -1;      // fraction of the message (pausing)
  double pause = 0;
  double every = 0;          // token, bursts: seconds between sends
  std::uint64_t bytes = 0;   // ... and what each brings
  std::string peer;          // its address
  bool stand_in = false;     // an honest sender in a hostile one's place

  // Bytes sent `t` seconds after the message started, had nothing held
  // them back.
  std::uint64_t offered(double t) const {
    if (t < 0) return 0;
    double sent = 0;
    switch (kind) {
      case Kind::fast:
      case Kind::slow:
      case Kind::fast_slow:
      case Kind::keeper:
      case Kind::swarm:
      case Kind::crawler:
        sent = static_cast<double>(first) + rate * t;
        break;
      case Kind::gamer: {
        const double cycle = every + pause;
        const double cycles = std::floor(t / cycle);
        sent = cycles * rate * every + rate * std::min(every, t - cycles * cycle);
        break;
      }
      case Kind::pausing: {
        const double at = pause_at * static_cast<double>(length) / rate;
        sent = rate * (t < at ? t : std::max(at, t - pause));
        break;
      }
      case Kind::silent:
      case Kind::unread:
        sent = static_cast<double>(first);
        break;
      case Kind::token:
      case Kind::bursts:
        sent = static_cast<double>(first) + std::floor(t / every) * static_cast<double>(bytes);
        break;
    }
    return std::min<std::uint64_t>(length, static_cast<std::uint64_t>(sent));
  }
  // Its time on an idle node.
  double alone() const {
    const double rest = static_cast<double>(length - std::min(length, first));
    return rest / rate + (kind == Kind::pausing ? pause : 0);
  }
};

// A connection sending its script, as the session reads it: the first
// bytes without room, then room asked whenever it read all it holds and,
// while it waits, again every kRoomRetry or at once when the room wakes it.
struct Sender {
  Script script;
  ReceivingRoom::Holding holding;
  transport::SenderPace pace;
  std::uint64_t filled = 0;
  std::uint64_t room = 0;
  bool in_message = false;
  bool waiting = false;
  double message_start = 0;
  double first_start = -1;     // its first message (honest: the one timed)
  double waiting_since = -1;   // seconds, while it waits
  double done_at = -1;
  double retry_at = 0;         // after giving way
  double next_look = 0;
  bool gave_way = false;       // the room asked it to
  std::string why;             // ... saying this
  int gave_way_count = 0;
  int timeouts = 0;
};

// The promises a mix may break.
enum class Broken { shed_within_share, dropped_waiting, memory };
constexpr int kPromises = 3;

struct Failure {
  Broken broken;
  std::string what;
};

class Mix {
 public:
  // `traced`: the mix QEL_ROOM_TRACE=2 traces (3: the other).
  // `sizes`, `deadline`: the room's and each message's, as the node is set.
  Mix(std::vector<Script> scripts, std::uint32_t seed, bool traced = true,
      ReceivingRoom::Sizes sizes = kSizes, Clock::duration deadline = kDeadline)
      : seed_(seed), traced_(traced), sizes_(sizes), deadline_(deadline) {
    room_ = std::make_unique<ReceivingRoom>(sizes_, 0, [this] { return now(); });
    for (Script& script : scripts) {
      auto sender = std::make_unique<Sender>();
      sender->script = script;
      sender->retry_at = script.start;
      Sender* s = sender.get();
      s->holding.peer = script.peer;
      wire(*s);
      senders_.push_back(std::move(sender));
    }
  }

  // Runs the mix; the promises it broke, if any.
  std::vector<Failure> run() {
    // Time goes by a session's retry; a sender bringing bytes looks every
    // kTick, one waiting for room every retry.
    for (long step = 0; t_ < kEnd && !all_honest_done();
         t_ = static_cast<double>(++step) * kRoomRetry) {
      for (auto& s : senders_) {
        if (s->gave_way || s->next_look <= t_ + 1e-9) look(*s);
      }
      look_woken();
      check_room();
    }
    return failures_;
  }

  // Seconds each honest sender took from its first byte to its message
  // whole (kEnd when never), in the order of the scripts.
  std::vector<double> honest_times() const {
    std::vector<double> times;
    for (const auto& s : senders_) {
      if (!honest(s->script.kind) || s->script.stand_in) continue;
      times.push_back(s->done_at < 0 ? kEnd : s->done_at - s->first_start);
    }
    return times;
  }
  int honest_shed() const {
    int shed = 0;
    for (const auto& s : senders_) {
      shed += honest(s->script.kind) && !s->script.stand_in ? s->gave_way_count : 0;
    }
    return shed;
  }

 private:
  Clock::time_point now() const {
    return Clock::time_point(std::chrono::hours(1)) +
           std::chrono::duration_cast<Clock::duration>(Seconds(t_));
  }

  void wire(Sender& s) {
    s.holding.pace = [&s](Clock::time_point at) { return s.pace.read(at); };
    // Judged as the room tells it, before anything else moves.
    s.holding.give_way = [this, &s](std::uint64_t, const std::string& why) {
      s.gave_way = true;
      s.why = why;
      if (honest(s.script.kind) && !s.script.stand_in) check_shed(s);
    };
    s.holding.wake = [this, &s] { woken_.push_back(&s); };
  }

  // Those the room woke ask again at once, in the order it woke them, as
  // their sessions do on their strands.
  void look_woken() {
    for (int round = 0; round < 1000 && !woken_.empty(); ++round) {
      const std::vector<Sender*> woken = std::exchange(woken_, {});
      for (Sender* s : woken) {
        if (s->in_message && s->waiting) look(*s);
      }
    }
  }

  bool all_honest_done() const {
    for (const auto& s : senders_) {
      if (honest(s->script.kind) && !s->script.stand_in && s->done_at < 0) return false;
    }
    return true;
  }

  // The part a message's room comes from, as the room tells it: the small
  // one for one frame of at most a small message.
  static bool large(const Sender& s) {
    return s.script.frame < s.script.length || s.script.length > ReceivingRoom::kSmallMessage;
  }

  void start(Sender& s) {
    s.in_message = true;
    s.message_start = t_;
    if (s.first_start < 0) s.first_start = t_;
    s.filled = 0;
    s.room = 0;
    s.pace.restart(now());
    // Its first bytes come with its header.
    read(s, std::min({kProbe, s.script.length, std::max<std::uint64_t>(s.script.offered(0), 1)}));
  }

  void read(Sender& s, std::uint64_t upto) {
    if (upto <= s.filled) return;
    s.pace.brought(upto - s.filled, now());
    s.filled = upto;
  }

  void end(Sender& s) {
    room_->give_back(s.holding);
    s.in_message = false;
    s.waiting = false;
    s.waiting_since = -1;
    s.room = 0;
  }

  void give_way(Sender& s) {
    s.gave_way = false;
    ++s.gave_way_count;
    end(s);
    s.retry_at = t_ + 0.5;  // comes back, a new message
  }

  // An honest sender within its client's share is made to give way only
  // when no client of its part holds more than its share.
  void check_shed(const Sender& of) {
    std::map<std::string, double> held;
    std::map<std::string, double> demand;
    for (const auto& s : senders_) {
      if (!s->in_message || large(*s) != large(of) || (s->gave_way && s.get() != &of)) continue;
      held[s->script.peer] += static_cast<double>(s->room);
      const double wants = s->waiting ? static_cast<double>(ask(*s).needed) : 0;
      demand[s->script.peer] += std::max(static_cast<double>(s->room), wants);
    }
    std::vector<std::pair<double, std::string>> by_demand;
    for (const auto& [peer, wants] : demand) by_demand.emplace_back(wants, peer);
    std::sort(by_demand.begin(), by_demand.end());
    std::map<std::string, double> share;
    double left = static_cast<double>(large(of) ? sizes_.large : sizes_.small);
    std::size_t clients = by_demand.size();
    for (const auto& [wants, peer] : by_demand) {
      share[peer] = std::min(wants, left / static_cast<double>(clients--));
      left -= share[peer];
    }
    constexpr double kSlack = 64 * kKiB;
    if (held[of.script.peer] > share[of.script.peer] + kSlack) return;
    for (const auto& [peer, bytes] : held) {
      if (bytes > share[peer] + kSlack) {
        fail(of, Broken::shed_within_share,
             "gave way at " + std::to_string(t_) + " s (" + of.why + ") within its share (" +
                 std::to_string(static_cast<std::uint64_t>(held[of.script.peer]) / kKiB) + " of " +
                 std::to_string(static_cast<std::uint64_t>(share[of.script.peer]) / kKiB) +
                 " KiB) while " + peer +
                 " holds " + std::to_string(static_cast<std::uint64_t>(bytes) / kKiB) +
                 " KiB of its share " +
                 std::to_string(static_cast<std::uint64_t>(share[peer]) / kKiB) + " KiB");
        return;
      }
    }
  }

  // What the session asks for: room to the end of the current frame, or
  // one byte into the next at a frame's end.
  ReceivingRoom::Ask ask(const Sender& s) const {
    const std::uint64_t frame = s.script.frame;
    const std::uint64_t frame_end = std::min(s.script.length, (s.filled / frame + 1) * frame);
    ReceivingRoom::Ask a;
    a.message = 1;
    a.filled = s.filled;
    a.final_frame = frame_end == s.script.length;
    a.needed = s.filled % frame == 0 && s.filled != 0 && s.filled < s.script.length
                   ? s.filled + 1
                   : frame_end;
    a.deadline = now() + std::chrono::duration_cast<Clock::duration>(
                             deadline_ - Seconds(t_ - s.message_start));
    return a;
  }

  void look(Sender& s) {
    s.next_look = t_ + kTick;
    if (s.gave_way) give_way(s);
    if (!s.in_message) {
      if (s.done_at >= 0 || t_ < s.retry_at) {
        s.next_look = s.done_at >= 0 ? kEnd : std::max(s.retry_at, s.next_look);
        return;
      }
      start(s);
    }
    if (t_ - s.message_start >= Seconds(deadline_).count()) {
      ++s.timeouts;
      if (s.waiting) fail(s, Broken::dropped_waiting, "dropped at its deadline waiting for room");
      end(s);
      s.retry_at = t_;
      return;
    }
    const std::uint64_t offered = s.script.offered(t_ - s.message_start);
    // Reads what its room lets it, asking again whenever it read it all.
    for (int steps = 0; steps < 64; ++steps) {
      read(s, std::min(offered, s.room));
      if (s.filled >= s.script.length) {
        // Hostile senders, and the heavy ones in their place, send again.
        const bool again = !honest(s.script.kind) || s.script.stand_in;
        s.done_at = again ? -1 : t_;
        end(s);
        if (again) s.retry_at = t_;
        return;
      }
      // The session asks for room whenever it read all it holds, bytes
      // waiting or not.
      if (s.filled < s.room) {
        s.next_look = next_change(s);
        break;
      }
      const ReceivingRoom::Grant grant = room_->take(s.holding, ask(s), nullptr);
      if (s.gave_way) return;
      if (grant.room <= s.filled) {
        if (!s.waiting) {
          s.waiting = true;
          s.waiting_since = t_;
        }
        // The node holds the sender back only while its bytes wait on it
        // and it takes its replies: one that leaves a reply unread waits
        // on itself.
        if (offered > s.filled && s.script.kind != Kind::unread) {
          s.pace.hold(now());
        } else {
          s.pace.release(now());
        }
        s.next_look = t_ + kRoomRetry;
        return;
      }
      if (s.waiting) s.pace.release(now());
      s.waiting = false;
      s.waiting_since = -1;
      s.room = grant.room;
    }
  }

  // When the sender next brings anything new: a tick on while it sends,
  // its next send or its deadline while it sends nothing.
  double next_change(const Sender& s) const {
    const double deadline = s.message_start + Seconds(deadline_).count();
    const Script& script = s.script;
    if (script.kind == Kind::keeper || script.kind == Kind::swarm ||
        script.kind == Kind::crawler || script.stand_in) {
      return std::min(deadline, t_ + 0.5);
    }
    if (script.rate > 0) return t_ + kTick;
    if (script.every > 0) {
      const double since = t_ - s.message_start;
      const double next = (std::floor(since / script.every) + 1) * script.every;
      return std::min(deadline, s.message_start + next);
    }
    return deadline;
  }

  // With QEL_ROOM_TRACE=2, each second: the room's free parts and every
  // sender in a message.
  void trace() {
    const char* level = std::getenv("QEL_ROOM_TRACE");
    if (level == nullptr || std::string(level) != (traced_ ? "2" : "3")) return;
    const ReceivingRoom::Sizes free = room_->free();
    std::printf("t=%.1f free small %llu large %llu KiB\n", t_,
                static_cast<unsigned long long>(free.small / kKiB),
                static_cast<unsigned long long>(free.large / kKiB));
    for (auto& s : senders_) {
      if (!s->in_message) continue;
      const auto r = s->pace.read(now());
      std::printf("  %s %s len %llu filled %llu room %llu %s pace %.0f own %.1f gave way %d\n",
                  s->script.peer.c_str(), name(s->script.kind),
                  static_cast<unsigned long long>(s->script.length / kKiB),
                  static_cast<unsigned long long>(s->filled / kKiB),
                  static_cast<unsigned long long>(s->room / kKiB), s->waiting ? "WAIT" : "",
                  r.pace, Seconds(r.own).count(), s->gave_way_count);
    }
  }

  void check_room() {
    if (std::fmod(t_ + 1e-6, 1.0) < kRoomRetry / 2) trace();
    const std::uint64_t bound = sizes_.small + sizes_.large;
    if (room_->held() > bound) {
      failures_.push_back(
          {Broken::memory, "held " + std::to_string(room_->held()) + " at " + std::to_string(t_)});
    }
  }

  // Every failure is kept: a mix counts against each promise it breaks,
  // whatever else it broke first.
  void fail(const Sender& s, Broken broken, const std::string& what) {
    std::ostringstream out;
    out << "seed " << seed_ << ": " << name(s.script.kind) << " " << s.script.length / kKiB
        << " KiB (frames " << s.script.frame / kKiB << " KiB, rate " << s.script.rate / kKiB
        << " KiB/s, start " << s.script.start << " s, " << s.script.peer << ") " << what;
    failures_.push_back({broken, out.str()});
  }

 public:
  static const char* name(Kind kind) {
    static const char* const names[] = {"fast",   "slow",   "pausing", "fast_slow",
                                        "silent", "token",  "bursts",  "keeper",
                                        "gamer",  "swarm",  "unread",  "crawler"};
    return names[static_cast<int>(kind)];
  }

 private:
  std::uint32_t seed_;
  bool traced_;
  ReceivingRoom::Sizes sizes_;
  Clock::duration deadline_;
  double t_ = 0;
  std::unique_ptr<ReceivingRoom> room_;
  std::vector<std::unique_ptr<Sender>> senders_;
  std::vector<Sender*> woken_;  // by the room, not yet asked again
  std::vector<Failure> failures_;
};

// The senders of one seed: hostile holders of one part or both, arriving
// before or after the honest senders of every kind among them; now and then
// every sender behind one address.
std::vector<Script> mix_for(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  const double deadline = Seconds(kDeadline).count();
  std::vector<Script> scripts;
  // Hostile: one to three kinds, each filling most of a part or more.
  const int kinds = 1 + pick(3);
  for (int k = 0; k < kinds; ++k) {
    Script h;
    h.kind = static_cast<Kind>(static_cast<int>(Kind::silent) + pick(8));
    const std::uint64_t lengths[] = {64 * kKiB, kMiB, 16 * kMiB};
    h.length = lengths[pick(3)];
    h.frame = pick(3) == 0 ? 4 * kKiB : h.length;
    if (h.kind == Kind::crawler) {
      const std::uint64_t frames[] = {4 * kKiB, 64 * kKiB, kMiB, h.length};
      h.frame = std::min(h.length, frames[pick(4)]);
    }
    const bool late = pick(3) == 0;  // after the honest ones
    switch (h.kind) {
      case Kind::silent:
        h.first = std::min<std::uint64_t>(h.length - 1, pick(2) == 0 ? 2 * kKiB : h.length * 9 / 10);
        break;
      case Kind::unread:
        h.first = h.length - h.length / 16;
        break;
      case Kind::token:
        h.first = h.length - (pick(2) == 0 ? kKiB : h.length / 2);
        h.every = pick(2) == 0 ? 1.9 : 2.3;
        h.bytes = pick(2) == 0 ? 1 : 145;
        break;
      case Kind::bursts: {
        // At the window's edge, each burst 1.05 times what the frame needs.
        h.first = h.length / 2;
        h.every = uniform(5.9, 6.1);
        const double need = static_cast<double>(h.length - h.first) / deadline;
        h.bytes = static_cast<std::uint64_t>(std::max(1.05 * need, 250.0) * h.every);
        break;
      }
      case Kind::keeper:
        // 3/4 at once, the rest at 1.05 times the pace that ends it in time;
        // in small frames, a keeper of each frame.
        h.first = h.length / 4 * 3;
        h.rate = std::max(1.05 * static_cast<double>(h.length - h.first) / deadline,
                          pick(2) == 0 ? 300.0 : 250.0);
        break;
      case Kind::gamer:
        h.length = 16 * kMiB;
        h.frame = h.length;
        h.every = 1.9;
        h.pause = 4;
        h.rate = static_cast<double>(kMiB) / h.every;
        break;
      case Kind::crawler:
        h.rate = uniform(250, 300);
        break;
      case Kind::swarm:
        h.length = 28 * kKiB;
        h.frame = h.length;
        h.first = 2 * kKiB;
        h.rate = 250;
        break;
      default:
        break;
    }
    const std::uint64_t part =
        h.frame < h.length || h.length > ReceivingRoom::kSmallMessage ? kSizes.large : kSizes.small;
    const std::uint64_t each = std::max<std::uint64_t>(h.length, 64 * kKiB);
    std::uint64_t count = part / each * static_cast<std::uint64_t>(60 + pick(90)) / 100;
    if (h.kind == Kind::swarm) count = 50 + pick(100);
    count = std::clamp<std::uint64_t>(count, 2, 150);
    const int addresses = 1 + pick(4);
    for (std::uint64_t i = 0; i < count; ++i) {
      h.start = late ? uniform(5, 15) : uniform(0, 2);
      // From a few addresses of their own, or a swarm each from its own.
      h.peer = h.kind == Kind::swarm ? "swarm" + std::to_string(k) + "." + std::to_string(i)
                                     : "hostile" + std::to_string(k) + "." +
                                           std::to_string(pick(addresses));
      scripts.push_back(h);
    }
  }
  // Honest: a handful of each kind, some of them all at once.
  const int honest_count = 4 + pick(8);
  const double burst_at = uniform(3, 8);
  for (int i = 0; i < honest_count; ++i) {
    Script s;
    s.kind = static_cast<Kind>(pick(4));
    const std::uint64_t sizes[] = {64 * kKiB, 512 * kKiB, kMiB, 8 * kMiB};
    s.length = sizes[pick(4)];
    s.frame = pick(3) == 0 ? std::min<std::uint64_t>(s.length, 64 * kKiB) : s.length;
    s.start = pick(3) == 0 ? burst_at : uniform(2, 15);
    s.peer = "honest" + std::to_string(i);
    switch (s.kind) {
      case Kind::fast:
        s.rate = uniform(4, 60) * kMiB;
        break;
      case Kind::slow:
        // Done within half its deadline at its own pace.
        s.rate = static_cast<double>(s.length) / uniform(5, 60);
        s.rate = std::max(s.rate, 24.0 * kKiB);
        break;
      case Kind::pausing:
        s.rate = uniform(200 * kKiB, 4 * kMiB);
        s.pause_at = uniform(0.1, 0.9);
        s.pause = uniform(1, 5);
        break;
      case Kind::fast_slow:
        // One write: its length known from the start.
        s.length = std::max<std::uint64_t>(s.length, 512 * kKiB);
        s.frame = s.length;
        s.first = s.length * 8 / 10;
        s.rate = std::max(4.0 * kKiB, static_cast<double>(s.length - s.first) / 40);
        break;
      default:
        break;
    }
    scripts.push_back(s);
  }
  // Many at once beyond the room, now and then.
  if (pick(4) == 0) {
    const int many = 16 + pick(16);
    for (int i = 0; i < many; ++i) {
      Script s;
      s.kind = Kind::fast;
      s.length = pick(2) == 0 ? 8 * kMiB : 512 * kKiB;
      s.frame = pick(2) == 0 ? s.length : std::min<std::uint64_t>(s.length, 64 * kKiB);
      s.start = burst_at;
      s.rate = uniform(8, 40) * kMiB;
      s.peer = "many" + std::to_string(i % 4);
      scripts.push_back(s);
    }
  }
  // Every client behind one address (a proxy the node does not trust).
  if (pick(8) == 0) {
    for (Script& script : scripts) script.peer = "proxy";
  }
  return scripts;
}

// The seconds a hostile sender would take to end its message if left
// alone; none for one that never would.
double time_to_end(const Script& script) {
  const double rest = static_cast<double>(script.length - std::min(script.length, script.first));
  switch (script.kind) {
    case Kind::keeper:
    case Kind::swarm:
    case Kind::crawler:
      return rest / script.rate;
    case Kind::gamer:
      return std::ceil(rest / (script.rate * script.every)) * (script.every + script.pause);
    case Kind::bursts:
      return std::ceil(rest / static_cast<double>(script.bytes)) * script.every;
    default:
      return std::numeric_limits<double>::infinity();
  }
}

// The same mix with each hostile sender replaced by an honest heavy one of
// the same size, framing, address and start, sending what the hostile one
// sends at once, then the rest evenly, ending when the hostile one would
// if left alone (no sender on track can be told from such a one), or in
// 40 s; like the hostile one, it sends again once done.
std::vector<Script> replaced(std::vector<Script> scripts) {
  for (Script& script : scripts) {
    if (honest(script.kind)) continue;
    Script heavy;
    heavy.kind = Kind::slow;
    heavy.length = script.length;
    heavy.frame = script.frame;
    heavy.start = script.start;
    heavy.peer = script.peer;
    heavy.first = script.first;
    heavy.stand_in = true;
    const double ends = time_to_end(script);
    const double rest = static_cast<double>(script.length - script.first);
    heavy.rate = std::max(rest / (std::isinf(ends) ? 40.0 : std::min(ends, 119.0)), 1.0);
    script = heavy;
  }
  return scripts;
}

// Seeds run by default; QEL_ROOM_SEEDS (from QEL_ROOM_FIRST_SEED) for a
// longer sweep.
constexpr std::uint32_t kSeeds = 50;
// How much later than beside honest heavy senders the latest honest sender
// may be beside hostile ones: a wait for room to be taken back, a give-way
// and a retry, and a quarter of its lateness beside the heavy ones (the
// same load in another order).
constexpr double kSlack = 3;
constexpr double kSlackShare = 0.25;

std::uint32_t from_env(const char* name, std::uint32_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? static_cast<std::uint32_t>(std::atoi(value))
                                                  : fallback;
}

// With `shift` (QEL_ROOM_SHIFT), every start moved by up to 50 ms, drawn
// from the seed and the shift: the same mix in another order, to tell what
// a policy does from how far the room's order alone moves a mix.
std::vector<Script> shifted(std::vector<Script> scripts, std::uint32_t seed, std::uint32_t shift) {
  if (shift == 0) return scripts;
  std::mt19937 random(seed * 1000 + shift);
  std::uniform_real_distribution<double> by(-0.05, 0.05);
  for (Script& script : scripts) script.start = std::max(0.0, script.start + by(random));
  return scripts;
}

// Prints each honest sender's seconds beside either, and the hostile
// senders (QEL_ROOM_TRACE).
void trace(std::uint32_t seed, const std::vector<Script>& scripts,
           const std::vector<double>& beside_hostile, const std::vector<double>& beside_heavy) {
  std::size_t i = 0;
  for (const Script& script : scripts) {
    if (!honest(script.kind)) continue;
    std::printf("seed %u %s %s %llu KiB frames %llu KiB start %.1f: %.2f s beside hostile, "
                "%.2f s beside heavy\n",
                seed, script.peer.c_str(), Mix::name(script.kind),
                static_cast<unsigned long long>(script.length / kKiB),
                static_cast<unsigned long long>(script.frame / kKiB), script.start,
                beside_hostile[i], beside_heavy[i]);
    ++i;
  }
  for (const Script& script : scripts) {
    if (!honest(script.kind)) {
      std::printf("  hostile %s %s %llu KiB frames %llu KiB start %.1f\n", script.peer.c_str(),
                  Mix::name(script.kind), static_cast<unsigned long long>(script.length / kKiB),
                  static_cast<unsigned long long>(script.frame / kKiB), script.start);
    }
  }
}

// The latest honest sender's seconds beyond its time alone.
double latest(const std::vector<Script>& scripts, const std::vector<double>& times) {
  double most = 0;
  std::size_t i = 0;
  for (const Script& script : scripts) {
    if (honest(script.kind)) most = std::max(most, times[i++] - script.alone());
  }
  return most;
}

// Whether `hostile` seconds of lateness are later than `heavy` allow.
bool later(double hostile, double heavy) {
  return hostile - heavy - kSlackShare * heavy > kSlack;
}

// One ordering of a seed's mix, beside the hostile senders and beside the
// honest heavy senders in their place.
struct Ordering {
  std::vector<Failure> failures;
  double latest_hostile = 0;
  double latest_heavy = 0;
  double seconds_hostile = 0;  // honest senders' seconds in all
  double seconds_heavy = 0;
  int honest_shed = 0;
};

// Each honest sender's seconds beside honest heavy senders in the hostile
// ones' place.
std::vector<double> beside_heavy(const std::vector<Script>& scripts, std::uint32_t seed) {
  Mix heavy(replaced(scripts), seed, false);
  heavy.run();
  return heavy.honest_times();
}

Ordering run_mix(std::uint32_t seed, std::uint32_t shift) {
  const std::vector<Script> scripts = shifted(mix_for(seed), seed, shift);
  Ordering run;
  Mix hostile(scripts, seed);
  run.failures = hostile.run();
  const std::vector<double> beside_hostile = hostile.honest_times();
  const std::vector<double> heavy = beside_heavy(scripts, seed);
  if (std::getenv("QEL_ROOM_TRACE") != nullptr) trace(seed, scripts, beside_hostile, heavy);
  run.latest_hostile = latest(scripts, beside_hostile);
  run.latest_heavy = latest(scripts, heavy);
  run.seconds_hostile = std::accumulate(beside_hostile.begin(), beside_hostile.end(), 0.0);
  run.seconds_heavy = std::accumulate(heavy.begin(), heavy.end(), 0.0);
  run.honest_shed = hostile.honest_shed();
  return run;
}

// The latest honest sender's lateness in the heavy senders' mix alone.
double latest_beside_heavy(std::uint32_t seed, std::uint32_t shift) {
  const std::vector<Script> scripts = shifted(mix_for(seed), seed, shift);
  return latest(scripts, beside_heavy(scripts, seed));
}

// Each seed in QEL_ROOM_ORDERINGS orderings (from QEL_ROOM_SHIFT), one by
// default. A mix is later beside the hostile senders if it is in every
// ordering, by more than the heavy senders' latest ordering allows: in one
// run, which of two asks a few milliseconds apart the room sees first is
// chance. With more than one ordering, the heavy senders alone also run in
// as many others, and the same checks of them against themselves tell how
// often order alone fails them.
TEST(ReceivingRoomSimulation, EveryMixKeepsThePolicysPromises) {
  const std::uint32_t first = from_env("QEL_ROOM_FIRST_SEED", 1);
  const std::uint32_t seeds = from_env("QEL_ROOM_SEEDS", kSeeds);
  const std::uint32_t shift = from_env("QEL_ROOM_SHIFT", 0);
  const std::uint32_t orderings = from_env("QEL_ROOM_ORDERINGS", 1);
  int broken[kPromises + 1] = {};  // the last: later than beside honest senders
  // Runs later than the heavy senders allow in the same ordering: beside
  // the hostile senders, and the heavy senders themselves in another
  // ordering; seeds whose heavy senders are so in every other ordering.
  int later_once = 0;
  int order_once = 0;
  int order_always = 0;
  std::vector<std::string> shown;
  const auto show = [&](const std::string& line) {
    if (shown.size() < from_env("QEL_ROOM_SHOWN", 12)) shown.push_back(line);
  };
  double worst = 0;  // seconds later, beside the hostile senders
  double sum_hostile = 0;
  double sum_honest = 0;
  int honest_shed = 0;
  for (std::uint32_t seed = first; seed < first + seeds; ++seed) {
    bool seen[kPromises] = {};
    double best = std::numeric_limits<double>::max();  // beside the hostile senders
    double heavy_worst = 0;
    double other_best = std::numeric_limits<double>::max();  // heavy, other orderings
    for (std::uint32_t ordering = 0; ordering < orderings; ++ordering) {
      const Ordering run = run_mix(seed, shift + ordering);
      for (const Failure& failure : run.failures) {
        const int promise = static_cast<int>(failure.broken);
        if (!seen[promise]) {
          ++broken[promise];
          show(failure.what);
        }
        seen[promise] = true;
      }
      best = std::min(best, run.latest_hostile);
      heavy_worst = std::max(heavy_worst, run.latest_heavy);
      later_once += later(run.latest_hostile, run.latest_heavy) ? 1 : 0;
      sum_hostile += run.seconds_hostile;
      sum_honest += run.seconds_heavy;
      honest_shed += run.honest_shed;
      if (orderings > 1) {
        const double other = latest_beside_heavy(seed, shift + orderings + ordering);
        other_best = std::min(other_best, other);
        order_once += later(other, run.latest_heavy) ? 1 : 0;
      }
    }
    worst = std::max(worst, best - heavy_worst);
    if (later(best, heavy_worst)) {
      ++broken[kPromises];
      show("seed " + std::to_string(seed) + ": the latest honest sender " + std::to_string(best) +
           " s late beside hostile senders, " + std::to_string(heavy_worst) +
           " s beside honest heavy ones");
    }
    if (orderings > 1 && later(other_best, heavy_worst)) ++order_always;
  }
  std::string text = "honest shed within its share beside a client over its share: " +
                     std::to_string(broken[0]) + ", dropped waiting at the deadline: " +
                     std::to_string(broken[1]) + ", over the memory bound: " +
                     std::to_string(broken[2]) + ", honest later beside hostile senders: " +
                     std::to_string(broken[3]) + " (worst " + std::to_string(worst) +
                     " s; honest senders' seconds in all " + std::to_string(sum_hostile) +
                     " against " + std::to_string(sum_honest) + "; honest give-ways " +
                     std::to_string(honest_shed) + ")\n";
  if (orderings > 1) {
    text += "in " + std::to_string(orderings) + " orderings: later in one of " +
            std::to_string(seeds * orderings) + " runs beside hostile senders " +
            std::to_string(later_once) + ", heavy senders beside themselves " +
            std::to_string(order_once) + "; later in every ordering, heavy senders beside " +
            "themselves " + std::to_string(order_always) + "\n";
  }
  for (const std::string& line : shown) text += line + "\n";
  for (int promise = 0; promise <= kPromises; ++promise) EXPECT_EQ(broken[promise], 0) << text;
  std::printf("mixes broken of %u: %s", seeds, text.c_str());
}

// Ten honest clients at once, each one message of two 7 MiB frames (13.4 MiB)
// into the room of a 64 MiB budget, 15 s for each message: none is dropped
// at its deadline, one told to give way is told in time to try again, and
// every one ends within its deadline of its first try.
TEST(ReceivingRoomSimulation, TenLargeTwoFrameMessagesAllEnd) {
  std::vector<Script> scripts;
  for (int i = 0; i < 10; ++i) {
    Script s;
    s.kind = Kind::fast;
    s.length = 134 * kMiB / 10;
    s.frame = 7 * kMiB;
    s.start = 0.01 * i;
    s.rate = 8.0 * kMiB;
    s.peer = "honest" + std::to_string(i);
    scripts.push_back(s);
  }
  const auto deadline = std::chrono::seconds(15);
  Mix mix(scripts, 0, true, ReceivingRoom::sizes_for(64 * kMiB), deadline);
  for (const Failure& failure : mix.run()) ADD_FAILURE() << failure.what;
  const std::vector<double> times = mix.honest_times();
  std::string text;
  for (double time : times) {
    text += " " + std::to_string(time);
    EXPECT_LT(time, Seconds(deadline).count());
  }
  std::printf("ten two-frame messages: ends after (s)%s; given way %d times\n", text.c_str(),
              mix.honest_shed());
}

}  // namespace
}  // namespace qel::business::room_simulation
