// The receiving room's policy: room for the bytes that came and a bounded
// read-ahead, small and large messages apart, room in arrival order, room
// taken back only from holders behind the pace they need while others wait
// (or from a part's own holders when every holder waits), and chunks of a
// declared stream drawn on the stream's reservation.

#include "business/receiving_room.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "business/session_state.h"
#include "telemetry/mutex_lock.h"
#include "tests/support/frame_builder.h"
#include "transport/sender_pace.h"

namespace qel::business {
namespace {

using Clock = ReceivingRoom::Clock;
using std::chrono::milliseconds;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMaxStep = ReceivingRoom::kMaxReadAhead;
// Long enough without a byte for a sender's pace to run out.
constexpr auto kPaceWindow = transport::SenderPace::kWindow;
constexpr auto kDeadline = std::chrono::seconds(120);

ReceivingRoom::Ask ask_for(std::uint64_t needed, std::uint64_t filled = 1024,
                           bool final_frame = true, std::uint64_t message = 1,
                           Clock::time_point deadline = {}) {
  ReceivingRoom::Ask ask;
  ask.message = message;
  ask.filled = filled;
  ask.needed = needed;
  ask.final_frame = final_frame;
  ask.deadline = deadline;
  return ask;
}

// A room on a clock of the test's, and senders whose last bytes and
// give-ways the test sets and sees.
class ReceivingRoomPolicy : public ::testing::Test {
 protected:
  struct Sender {
    ReceivingRoom::Holding holding;
    transport::SenderPace pace;
    Clock::time_point deadline{};
    std::vector<std::uint64_t> gave_way;  // message numbers
    std::uint64_t filled = 1024;
    // Its client does not take its replies: a wait for room is its own.
    bool own_waits = false;
  };

  // A new room, and no senders yet.
  void make_room(ReceivingRoom::Sizes sizes) {
    senders_.clear();
    room_ = std::make_unique<ReceivingRoom>(sizes, 0, [this] { return now_; });
  }

  Sender& sender(const std::string& name) {
    auto [it, fresh] = senders_.try_emplace(name);
    Sender& s = it->second;
    if (fresh) {
      s.pace.restart(now_);
      s.pace.brought(s.filled, now_);
      s.deadline = now_ + kDeadline;
      s.holding.pace = [&s](Clock::time_point now) { return s.pace.read(now); };
      s.holding.give_way = [&s](std::uint64_t message, const std::string&) {
        s.gave_way.push_back(message);
      };
    }
    return s;
  }

  // Asks for room to read on toward `needed`, as a session that read all it
  // held; true when granted (the sender then "reads" what it was granted).
  bool step(const std::string& name, std::uint64_t needed, bool final_frame = true) {
    Sender& s = sender(name);
    const ReceivingRoom::Grant grant =
        room_->take(s.holding, ask_for(needed, s.filled, final_frame, 1, s.deadline), nullptr);
    // The session holds its sender's pace while the room holds it back.
    if (grant.room <= s.filled) {
      if (s.own_waits) {
        s.pace.release(now_);
      } else {
        s.pace.hold(now_);
      }
      return false;
    }
    s.pace.release(now_);
    const std::uint64_t filled = std::min(grant.room, needed);
    s.pace.brought(filled - s.filled, now_);
    s.filled = filled;
    return true;
  }
  // Steps until the sender has `bytes` or no room comes; then it stops long
  // enough for its pace to run out.
  bool receive(const std::string& name, std::uint64_t bytes, bool final_frame = true) {
    bool received = true;
    while (received && sender(name).filled < bytes) received = step(name, bytes, final_frame);
    pass(kPaceWindow);
    return received;
  }
  void finish(const std::string& name) {
    room_->give_back(sender(name).holding);
    senders_.erase(name);
  }
  void pass(Clock::duration time) { now_ += time; }
  // Asks, waits long enough to take room back, asks again: true when it
  // waited both times.
  bool waits_out(const std::string& name, std::uint64_t needed) {
    if (step(name, needed)) return false;
    pass(ReceivingRoom::kWaitBeforeReclaim);
    return !step(name, needed);
  }
  void shed_a_peer_beside_a_paused_holder();
  void a_peer_gives_way(const std::string& peer,
                        ReceivingRoom::Sizes sizes = {8 * kMiB, 32 * kMiB});
  void past_half_beside_an_older_reader();

  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
  std::unique_ptr<ReceivingRoom> room_;
  std::map<std::string, Sender> senders_;
};

TEST_F(ReceivingRoomPolicy, RoomFollowsTheBytesThatCameWithABoundedReadAhead) {
  make_room({8 * kMiB, 32 * kMiB});
  struct Case {
    std::uint64_t filled;
    std::uint64_t needed;
    std::uint64_t granted;
  };
  const Case cases[] = {
      {1024, 16 * kMiB, 1024 + ReceivingRoom::kReadAhead},  // a bare header
      {1024, 5000, 5000},                                   // to the frame's end
      {200 * kKiB, 16 * kMiB, 200 * kKiB + ReceivingRoom::kReadAhead},
      {2 * kMiB, 16 * kMiB, 2 * kMiB + kMiB / 2},  // a quarter of what came
      {8 * kMiB, 16 * kMiB, 8 * kMiB + ReceivingRoom::kMaxReadAhead},
      // The frame after a largest message's last byte: an empty last frame
      // still gets room to be read.
      {16 * kMiB, 16 * kMiB + 1, 16 * kMiB + 1},
  };
  for (const Case& c : cases) {
    ReceivingRoom::Holding holding;
    EXPECT_EQ(room_->take(holding, ask_for(c.needed, c.filled), nullptr).room, c.granted)
        << c.filled << " of " << c.needed;
    room_->give_back(holding);
  }
  EXPECT_EQ(room_->held(), 0u);
}

// A sender that took long to read its last grant, in its own time, is
// granted ahead only what it brings in kReadAheadFor at that pace: room it
// would not fill for long stays free for others. The node's own waits do
// not make it slow.
TEST_F(ReceivingRoomPolicy, ASlowSenderIsGrantedAheadOnlyWhatItBringsSoon) {
  struct Case {
    const char* name;
    Clock::duration took;  // to read its last grant of kMaxStep
    bool held_back;        // ... the node holding it back all that time
    std::uint64_t ahead;   // granted past what it read, next
  };
  const Case cases[] = {
      {"fast", milliseconds(100), false, kMaxStep},
      {"at the bound", ReceivingRoom::kReadAheadFor, false, kMaxStep},
      {"slow", std::chrono::seconds(20), false, kMaxStep / 10},
      {"slower than the least read-ahead", std::chrono::seconds(100), false,
       ReceivingRoom::kReadAhead},
      {"held back by the node", std::chrono::seconds(20), true, kMaxStep},
  };
  for (const Case& c : cases) {
    make_room({8 * kMiB, 32 * kMiB});
    while (sender("s").filled < 4 * kMiB) ASSERT_TRUE(step("s", 4 * kMiB)) << c.name;
    ASSERT_TRUE(step("s", 16 * kMiB)) << c.name;
    ASSERT_EQ(sender("s").filled, 5 * kMiB) << c.name;
    Sender& s = sender("s");
    if (c.held_back) s.pace.hold(now_);
    pass(c.took);
    if (c.held_back) s.pace.release(now_);
    ASSERT_TRUE(step("s", 16 * kMiB)) << c.name;
    EXPECT_EQ(s.filled - 5 * kMiB, c.ahead) << c.name;
    EXPECT_EQ(room_->held(), s.filled) << c.name;
  }
}

TEST_F(ReceivingRoomPolicy, IdleDeclarersLeaveRoomForHonestLargeMessages) {
  make_room({8 * kMiB, 32 * kMiB});
  // 130 headers of 16 MiB frames with 2 KiB each, then nothing.
  for (int i = 0; i < 130; ++i) {
    sender("idle" + std::to_string(i)).filled = 2 * kKiB;
    ASSERT_TRUE(step("idle" + std::to_string(i), 16 * kMiB)) << i;
  }
  EXPECT_LE(room_->held(), 130 * (2 * kKiB + ReceivingRoom::kReadAhead));
  // Their pace ran out: none is the part's front, so none keeps the honest
  // from growing past half the part.
  pass(kPaceWindow);
  // Honest 8 MiB messages, one after another, each received whole.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "honest" + std::to_string(i);
    EXPECT_TRUE(receive(name, 8 * kMiB)) << i;
    finish(name);
  }
  // Nothing waited, so nothing was taken back.
  for (int i = 0; i < 130; ++i) EXPECT_TRUE(sender("idle" + std::to_string(i)).gave_way.empty());
}

TEST_F(ReceivingRoomPolicy, SmallMessagesNeverWaitBehindLargeOnes) {
  make_room({2 * kMiB, 32 * kMiB});
  // The large part full of two large messages.
  ASSERT_TRUE(receive("large1", 16 * kMiB));
  ASSERT_TRUE(receive("large2", 15 * kMiB + kMiB / 2));
  // A message in many frames grows past its first MiB: it waits for large
  // room, holding none of the small part.
  ASSERT_TRUE(receive("framed", kMiB, false));
  EXPECT_FALSE(step("framed", kMiB + 4096, false));
  EXPECT_FALSE(step("framed", kMiB + 4096, false));
  // Small messages are received meanwhile, the small part's whole size.
  ASSERT_TRUE(receive("small1", kMiB));
  ASSERT_TRUE(receive("small2", kMiB - 4096));
  finish("small1");
  finish("small2");
  // The large part frees: the framed message goes on.
  finish("large1");
  EXPECT_TRUE(receive("framed", 4 * kMiB, false));
  finish("framed");
  finish("large2");
  EXPECT_EQ(room_->held(), 0u);
}

TEST_F(ReceivingRoomPolicy, RoomGoesToTheOldestWaiterFirst) {
  make_room({8 * kMiB, 32 * kMiB});
  ASSERT_TRUE(receive("full", 28 * kMiB));
  ASSERT_TRUE(receive("older", 2 * kMiB));
  ASSERT_TRUE(receive("younger", 2 * kMiB));
  ASSERT_FALSE(step("older", 8 * kMiB));  // waits: the part is full
  finish("full");
  // The younger may not pass the older while the older waits.
  EXPECT_FALSE(step("younger", 8 * kMiB));
  EXPECT_TRUE(step("older", 8 * kMiB));
  EXPECT_TRUE(step("younger", 8 * kMiB));
}

// Room given back wakes the waiters whose steps it lets them take, in line
// order and each once until it asks again: in a full small part the oldest
// waits for 128 KiB, the two behind it for 64 KiB each, and none passes an
// older waiter that cannot step.
TEST_F(ReceivingRoomPolicy, RoomGivenBackWakesTheWaitersItLetsStepInLineOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> given_back;  // by holders, one after another
    std::vector<std::string> woken;
  };
  const Case cases[] = {
      // Less than a read-ahead: the oldest cannot step, and the next may
      // not pass it.
      {"too little for the oldest", {32 * kKiB}, {}},
      {"a read-ahead for the oldest", {64 * kKiB}, {"w0"}},
      {"the oldest's step", {128 * kKiB}, {"w0"}},
      {"two steps", {192 * kKiB}, {"w0", "w1"}},
      {"every step", {kMiB}, {"w0", "w1", "w2"}},
      {"the oldest's, then the next's", {128 * kKiB, 64 * kKiB}, {"w0", "w1"}},
      {"a little at a time", {64 * kKiB, 64 * kKiB, 64 * kKiB}, {"w0", "w1"}},
  };
  for (const Case& c : cases) {
    make_room({8 * kMiB, 32 * kMiB});
    std::vector<std::string> woken;
    std::uint64_t rest = 8 * kMiB - kMiB;
    for (std::size_t i = 0; i < c.given_back.size(); ++i) {
      ASSERT_TRUE(receive("freer" + std::to_string(i), c.given_back[i])) << c.name;
      rest -= c.given_back[i];
    }
    for (int i = 0; rest != 0; ++i) {
      const std::uint64_t bytes = std::min(rest, kMiB);
      ASSERT_TRUE(receive("filler" + std::to_string(i), bytes)) << c.name;
      rest -= bytes;
    }
    // The waiters brought their bytes as fast as they were granted room,
    // and have just stopped: none of them leads.
    for (const auto& [name, held] :
         {std::pair{"w0", 512 * kKiB}, {"w1", 256 * kKiB}, {"w2", 256 * kKiB}}) {
      sender(name).holding.wake = [&woken, name = std::string(name)] { woken.push_back(name); };
      while (sender(name).filled < held) ASSERT_TRUE(step(name, held)) << c.name;
    }
    pass(ReceivingRoom::kFrontQuiet);
    ASSERT_EQ(room_->free().small, 0u) << c.name;
    for (const char* name : {"w0", "w1", "w2"}) ASSERT_FALSE(step(name, kMiB)) << c.name;
    for (std::size_t i = 0; i < c.given_back.size(); ++i) finish("freer" + std::to_string(i));
    EXPECT_EQ(woken, c.woken) << c.name;
    // The oldest woken steps when it asks.
    if (!c.woken.empty()) {
      EXPECT_TRUE(step(c.woken.front(), kMiB)) << c.name;
    }
  }
}

// Many connections of one peer waiting for room do not stand in front of
// everyone else: another peer's message takes its turn after that peer's
// first, its later ones after it.
TEST_F(ReceivingRoomPolicy, PeersTakeTurnsInLine) {
  make_room({8 * kMiB, 32 * kMiB});
  ASSERT_TRUE(receive("full", 32 * kMiB));
  for (int i = 0; i < 5; ++i) {
    const std::string name = "many" + std::to_string(i);
    sender(name).holding.peer = "127.0.0.2";
    ASSERT_FALSE(step(name, 16 * kMiB)) << name;
  }
  sender("other").holding.peer = "127.0.0.1";
  ASSERT_FALSE(step("other", 8 * kMiB));
  finish("full");
  EXPECT_TRUE(step("many0", 16 * kMiB));
  EXPECT_FALSE(step("many1", 16 * kMiB));  // behind the other peer's message
  EXPECT_TRUE(step("other", 8 * kMiB));
  EXPECT_TRUE(step("many1", 16 * kMiB));
}

// A peer whose message was made to give way comes back at once with
// another: that one takes its turn behind the messages that came since, so
// a sender shed for holding room does not take it again ahead of them.
TEST_F(ReceivingRoomPolicy, APeerMadeToGiveWayComesBackBehindThoseThatCameSince) {
  make_room({8 * kMiB, 32 * kMiB});
  ASSERT_TRUE(receive("whole", 16 * kMiB));
  sender("holder").holding.peer = "127.0.0.9";
  ASSERT_TRUE(receive("holder", 16 * kMiB, false));  // then nothing more
  sender("waiter").holding.peer = "127.0.0.1";
  ASSERT_TRUE(waits_out("waiter", 8 * kMiB));
  ASSERT_EQ(sender("holder").gave_way.size(), 1u);
  finish("holder");
  sender("again").holding.peer = "127.0.0.9";
  EXPECT_FALSE(step("again", 16 * kMiB, false));  // behind the waiter
  sender("since").holding.peer = "127.0.0.2";
  EXPECT_FALSE(step("since", 8 * kMiB));
  EXPECT_TRUE(step("waiter", 8 * kMiB));
  EXPECT_FALSE(step("again", 16 * kMiB, false));  // behind the one that came since
  EXPECT_TRUE(step("since", 8 * kMiB));
  EXPECT_TRUE(step("again", 16 * kMiB, false));
}

// A holder of 127.0.0.9 made to give way beside "paused", one that stopped
// at 8 MiB of 12 (behind its pace once its bytes leave its window); the
// room it held goes to a message that came whole.
void ReceivingRoomPolicy::shed_a_peer_beside_a_paused_holder() {
  make_room({8 * kMiB, 24 * kMiB});
  sender("holder").holding.peer = "127.0.0.9";
  ASSERT_TRUE(receive("holder", 8 * kMiB, false));  // then nothing more
  // One that stops at 8 MiB of 12: behind its pace once its bytes leave
  // its window.
  while (sender("paused").filled < 8 * kMiB) ASSERT_TRUE(step("paused", 12 * kMiB));
  // Once it brings nothing now, a message come whole fills the rest.
  pass(transport::SenderPace::kRecent);
  const std::uint64_t rest = room_->free().large;
  while (sender("whole").filled < rest) ASSERT_TRUE(step("whole", rest));
  sender("waiter").holding.peer = "127.0.0.1";
  ASSERT_TRUE(waits_out("waiter", 8 * kMiB));
  ASSERT_EQ(sender("holder").gave_way.size(), 1u);
  finish("holder");
  // Its room goes to a message that comes whole.
  while (sender("waiter").filled < 8 * kMiB) ASSERT_TRUE(step("waiter", 8 * kMiB));
}

// A message of `peer`, stalled in a 16 MiB frame, made to give way; then
// the room is empty again.
void ReceivingRoomPolicy::a_peer_gives_way(const std::string& peer,
                                           ReceivingRoom::Sizes sizes) {
  make_room(sizes);
  sender("shed").holding.peer = peer;
  ASSERT_TRUE(receive("shed", 16 * kMiB, false));  // then nothing more
  const std::uint64_t rest = room_->free().large;
  while (sender("whole").filled < rest) ASSERT_TRUE(step("whole", rest));
  ASSERT_TRUE(waits_out("asker", 4 * kMiB));
  ASSERT_EQ(sender("shed").gave_way.size(), 1u);
  for (const char* name : {"shed", "whole", "asker"}) finish(name);
  ASSERT_EQ(room_->held(), 0u);
}

// Two holders bring 12 MiB of a 16 MiB frame at once and stop: their window
// still reads as the pace they need. The one whose peer just gave way has
// shown it stops, is judged over its last second, and gives way; the other
// keeps its window to pause in.
TEST_F(ReceivingRoomPolicy, APeerThatGaveWayLatelyHasNoWindowToPauseIn) {
  ASSERT_NO_FATAL_FAILURE(a_peer_gives_way("127.0.0.9"));
  sender("again").holding.peer = "127.0.0.9";
  sender("other").holding.peer = "127.0.0.2";
  while (sender("other").filled < 12 * kMiB) ASSERT_TRUE(step("other", 16 * kMiB));
  while (sender("again").filled < 12 * kMiB) ASSERT_TRUE(step("again", 16 * kMiB));
  pass(ReceivingRoom::kGrace + transport::SenderPace::kRecent);
  sender("late").holding.peer = "127.0.0.3";
  while (step("late", 16 * kMiB)) {
  }
  pass(ReceivingRoom::kWaitBeforeReclaim);
  EXPECT_FALSE(step("late", 16 * kMiB));
  EXPECT_EQ(sender("again").gave_way.size(), 1u);
  EXPECT_TRUE(sender("other").gave_way.empty());
}

// The part is full: a reader on pace that will not end its frame for over
// a minute, and two messages waiting with their bytes at the node. Nothing
// is behind its pace, and no reader will free room soon: the waiter whose
// peer gave way lately gives way, and only it, however long the line waits
// on.
TEST_F(ReceivingRoomPolicy, ALineStuckBesideASlowReaderShedsAPeerThatGaveWayLately) {
  ASSERT_NO_FATAL_FAILURE(a_peer_gives_way("127.0.0.9"));
  sender("slow").holding.peer = "127.0.0.4";
  sender("honest").holding.peer = "127.0.0.2";
  sender("again").holding.peer = "127.0.0.9";
  // 100 KiB/s: on pace, its frame's end more than a minute away; the
  // waiters ask again as it reads.
  const auto read_on = [&](Clock::duration time, const std::vector<std::string>& waiters) {
    for (const Clock::time_point end = now_ + time; now_ < end;) {
      pass(milliseconds(100));
      sender("slow").pace.brought(10 * kKiB, now_);
      for (const std::string& name : waiters) EXPECT_FALSE(step(name, 16 * kMiB)) << name;
    }
  };
  while (sender("slow").filled < 8 * kMiB) ASSERT_TRUE(step("slow", 16 * kMiB));
  read_on(transport::SenderPace::kRecent, {});
  while (sender("honest").filled < 12 * kMiB) ASSERT_TRUE(step("honest", 16 * kMiB));
  read_on(milliseconds(300), {});
  // The waiters take what the room lets them (one that comes to lead takes
  // the room kept for the slow reader) until the part is full.
  for (int i = 0; i < 3; ++i) {
    for (const char* name : {"again", "honest"}) {
      while (step(name, 16 * kMiB)) {
      }
    }
    read_on(milliseconds(100), {});
  }
  ASSERT_FALSE(step("honest", 16 * kMiB));
  ASSERT_FALSE(step("again", 16 * kMiB));
  read_on(ReceivingRoom::kStuck + ReceivingRoom::kReclaimEvery, {"honest", "again"});
  EXPECT_EQ(sender("again").gave_way.size(), 1u);
  finish("again");
  read_on(std::chrono::seconds(3), {});
  EXPECT_TRUE(sender("honest").gave_way.empty());
  EXPECT_TRUE(sender("slow").gave_way.empty());
}

// Messages that outgrew the small part wait for large room with what they
// read there, and past the small part's size that read takes from it. A
// small message waiting for it: the crossing message whose peer gave way
// lately gives way, the youngest first and no more than it needs; one from
// another peer waits on.
TEST_F(ReceivingRoomPolicy, ACrossingMessageOfAPeerThatGaveWayLatelyLeavesSmallMessagesRoom) {
  ASSERT_NO_FATAL_FAILURE(a_peer_gives_way("127.0.0.9", {2 * kMiB, 32 * kMiB}));
  ASSERT_TRUE(receive("whole1", 16 * kMiB));
  const std::uint64_t rest = room_->free().large;
  while (sender("whole2").filled < rest) ASSERT_TRUE(step("whole2", rest));
  const std::pair<const char*, const char*> crossers[] = {{"older", "127.0.0.9"},
                                                          {"other", "127.0.0.8"},
                                                          {"younger", "127.0.0.9"},
                                                          {"youngest", "127.0.0.8"}};
  for (const auto& [name, peer] : crossers) {
    sender(name).holding.peer = peer;
    while (sender(name).filled < kMiB) ASSERT_TRUE(step(name, kMiB, false)) << name;
    ASSERT_FALSE(step(name, kMiB + 4 * kKiB, false)) << name;
  }
  ASSERT_EQ(room_->free().small, 0u);
  EXPECT_FALSE(step("small", 512 * kKiB));
  pass(ReceivingRoom::kWaitBeforeReclaim);
  EXPECT_FALSE(step("small", 512 * kKiB));
  EXPECT_EQ(sender("younger").gave_way.size(), 1u);
  for (const char* name : {"older", "other", "youngest"}) {
    EXPECT_TRUE(sender(name).gave_way.empty()) << name;
  }
  finish("younger");
  EXPECT_TRUE(step("small", 512 * kKiB));
}

// A sender made to give way comes back at once and waits: its waiting takes
// no room back from a holder behind its pace (one pausing a few seconds
// beside holders that just brought most of a frame may be honest), while a
// message of another peer waiting does.
TEST_F(ReceivingRoomPolicy, APeerThatJustGaveWayTakesNoRoomBackByWaiting) {
  ASSERT_NO_FATAL_FAILURE(shed_a_peer_beside_a_paused_holder());
  pass(kPaceWindow - ReceivingRoom::kWaitBeforeReclaim);
  sender("again").holding.peer = "127.0.0.9";
  ASSERT_FALSE(step("again", 16 * kMiB, false));
  pass(2 * ReceivingRoom::kWaitBeforeReclaim);
  EXPECT_FALSE(step("again", 16 * kMiB, false));
  EXPECT_TRUE(sender("paused").gave_way.empty());
  sender("other").holding.peer = "127.0.0.2";
  ASSERT_TRUE(waits_out("other", 8 * kMiB));
  EXPECT_EQ(sender("paused").gave_way.size(), 1u);
}

// That holds only while its peer gave way lately: the same message, still
// waiting once kGaveWayBehind has passed, takes room back like any other.
TEST_F(ReceivingRoomPolicy, APeerThatGaveWayLongAgoTakesRoomBackByWaiting) {
  ASSERT_NO_FATAL_FAILURE(shed_a_peer_beside_a_paused_holder());
  sender("again").holding.peer = "127.0.0.9";
  ASSERT_FALSE(step("again", 16 * kMiB, false));
  pass(2 * ReceivingRoom::kWaitBeforeReclaim);
  EXPECT_FALSE(step("again", 16 * kMiB, false));
  EXPECT_TRUE(sender("paused").gave_way.empty());
  pass(ReceivingRoom::kGaveWayBehind);
  EXPECT_FALSE(step("again", 16 * kMiB, false));
  EXPECT_EQ(sender("paused").gave_way.size(), 1u);
}

TEST_F(ReceivingRoomPolicy, NothingIsTakenBackWhileNobodyWaits) {
  make_room({8 * kMiB, 32 * kMiB});
  ASSERT_TRUE(receive("paused", 4 * kMiB));
  ASSERT_TRUE(receive("other", 2 * kMiB));
  // A minute without a byte, and others asking for room that is free.
  pass(std::chrono::minutes(1));
  EXPECT_TRUE(receive("other", 8 * kMiB));
  EXPECT_TRUE(sender("paused").gave_way.empty());
  EXPECT_TRUE(receive("paused", 16 * kMiB));
}

// Once a message has waited, room is taken back from holders behind the
// pace they need: first those that cannot finish in time at their pace, the
// furthest behind first, then those that can; never from one that brings
// the pace it needs, nor one the node holds back.
TEST_F(ReceivingRoomPolicy, WaitersTakeRoomBackFromTheFurthestBehindFirst) {
  make_room({8 * kMiB, 32 * kMiB});
  // 10 MiB of a 16 MiB frame, then 4 KB/s: cannot finish in time.
  while (sender("slow").filled < 10 * kMiB) ASSERT_TRUE(step("slow", 16 * kMiB));
  pass(kPaceWindow);
  // The same, then nothing: cannot finish, and further behind.
  while (sender("stalled").filled < 10 * kMiB) ASSERT_TRUE(step("stalled", 16 * kMiB));
  pass(kPaceWindow);
  // 10 MiB in frames, 4 KiB of the current one left, 1 KB/s: brings what
  // its frame still needs, the only need known of it, so it is on pace.
  while (sender("framed").filled < 10 * kMiB) {
    ASSERT_TRUE(step("framed", sender("framed").filled + 4 * kKiB + kMaxStep, false));
  }
  for (int i = 0; i < 12; ++i) {
    pass(std::chrono::seconds(1));
    sender("slow").pace.brought(4000, now_);
    sender("framed").pace.brought(1000, now_);
  }
  std::vector<std::string> order;
  std::vector<std::string> waiters;
  for (const std::string waiter : {"w1", "w2", "w3", "w4"}) {
    // The waiters take what is free, then wait, asking again as sessions do.
    waiters.push_back(waiter);
    const auto ask_all = [&] {
      bool any = false;
      for (const std::string& name : waiters) {
        while (step(name, 16 * kMiB)) any = true;
      }
      return any;
    };
    ask_all();
    pass(ReceivingRoom::kWaitBeforeReclaim + milliseconds(100));
    sender("framed").pace.brought(1100, now_);
    // The room kept for the slow framed front goes on to the waiters too.
    ask_all();
    for (const char* holder : {"slow", "stalled", "framed"}) {
      if (senders_.count(holder) != 0 && !sender(holder).gave_way.empty()) {
        order.push_back(holder);
        finish(holder);
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"stalled", "slow"}));
  EXPECT_TRUE(sender("framed").gave_way.empty());
  // The waiters, on pace, were kept.
  for (const std::string waiter : {"w1", "w2", "w3", "w4"}) {
    EXPECT_TRUE(sender(waiter).gave_way.empty()) << waiter;
  }
}

// A holder that waits for room is judged only while the wait is its own.
// One whose bytes wait at the node keeps what it holds, whatever its pace
// when the node began to hold it (its clock stands still meanwhile); one
// whose client leaves its replies unread runs its clock, and beside a
// holder that still reads (so the part is not stuck) it gives way.
TEST_F(ReceivingRoomPolicy, AWaitingHolderGivesWayOnlyForAWaitOfItsOwn) {
  for (const bool own_waits : {true, false}) {
    make_room({8 * kMiB, 32 * kMiB});
    ASSERT_TRUE(receive("whole", 16 * kMiB));
    // An honest slow sender of a 3 MiB message, on pace, reading.
    while (sender("slow").filled < 2 * kMiB) ASSERT_TRUE(step("slow", 3 * kMiB));
    sender("holder").own_waits = own_waits;
    while (step("holder", 16 * kMiB)) {
    }
    const auto slow_reads_on = [&](Clock::duration time, bool holder_asks) {
      for (const Clock::time_point end = now_ + time; now_ < end;) {
        pass(std::chrono::seconds(1));
        sender("slow").pace.brought(100000, now_);
        if (holder_asks) {
          ASSERT_FALSE(step("holder", 16 * kMiB));
        }
      }
    };
    // At first it has nothing more to send: behind its pace, by its doing.
    sender("holder").pace.release(now_);
    slow_reads_on(kPaceWindow, false);
    // Then its bytes come.
    slow_reads_on(std::chrono::seconds(1), true);
    ASSERT_FALSE(step("waiter", 8 * kMiB));
    slow_reads_on(std::chrono::seconds(2), true);
    ASSERT_FALSE(step("waiter", 8 * kMiB));
    EXPECT_EQ(sender("holder").gave_way.size(), own_waits ? 1u : 0u) << own_waits;
    EXPECT_TRUE(sender("slow").gave_way.empty()) << own_waits;
    EXPECT_TRUE(sender("whole").gave_way.empty()) << own_waits;
  }
}

// An honest sender that paused for a few seconds is on pace: beside a
// holder bringing a few bytes a second, that one gives way, never it.
TEST_F(ReceivingRoomPolicy, AnHonestPauseKeepsItsSendersPace) {
  make_room({8 * kMiB, 32 * kMiB});
  // 15 MiB of room held by one bringing 145 bytes every 2.3 s.
  while (sender("trickler").filled < 15 * kMiB) ASSERT_TRUE(step("trickler", 16 * kMiB));
  const auto trickle = [&](Clock::duration time) {
    for (const Clock::time_point end = now_ + time; now_ + milliseconds(2300) <= end;) {
      pass(milliseconds(2300));
      sender("trickler").pace.brought(145, now_);
    }
  };
  trickle(kPaceWindow);
  // An honest 16 MiB at 2 MiB/s, paused halfway: 5 s without a byte when
  // the waiter has waited long enough to take room back.
  while (sender("paused").filled < 8 * kMiB) {
    ASSERT_TRUE(step("paused", 16 * kMiB));
    pass(milliseconds(250));
  }
  constexpr auto kPause = std::chrono::seconds(5);
  constexpr auto kWait = ReceivingRoom::kWaitBeforeReclaim + milliseconds(100);
  trickle(kPause - kWait - milliseconds(250));
  pass(kPause - kWait - milliseconds(250) - milliseconds(2300));
  while (step("waiter", 16 * kMiB)) {
  }
  pass(kWait);
  ASSERT_FALSE(step("waiter", 16 * kMiB));
  EXPECT_EQ(sender("trickler").gave_way.size(), 1u);
  EXPECT_TRUE(sender("paused").gave_way.empty());
}

// A message that outgrew the small part needs large room for what it read
// as well as for its next step: enough holders give way for both.
TEST_F(ReceivingRoomPolicy, RoomTakenBackCoversWhatACrossingMessageRead) {
  make_room({2 * kMiB, 32 * kMiB});
  // Large messages stalled a little past 512 KiB fill the large part but
  // for less than the crossing message read.
  constexpr int kIdle = 51;
  for (int i = 0; i < kIdle; ++i) {
    const std::string name = "idle" + std::to_string(i);
    while (sender(name).filled < 512 * kKiB) ASSERT_TRUE(step(name, 16 * kMiB)) << name;
    pass(transport::SenderPace::kRecent);
  }
  pass(kPaceWindow);
  ASSERT_TRUE(receive("framed", kMiB, false));
  ASSERT_FALSE(step("framed", 2 * kMiB, false));
  pass(std::chrono::seconds(3));
  ASSERT_FALSE(step("framed", 2 * kMiB, false));
  std::vector<std::string> gave_way;
  for (int i = 0; i < kIdle; ++i) {
    const std::string name = "idle" + std::to_string(i);
    if (!sender(name).gave_way.empty()) gave_way.push_back(name);
  }
  EXPECT_EQ(gave_way.size(), 1u);
  for (const std::string& name : gave_way) finish(name);
  EXPECT_TRUE(step("framed", 2 * kMiB, false));
}

TEST_F(ReceivingRoomPolicy, WhenEveryHolderWaitsTheYoungestGiveWay) {
  make_room({8 * kMiB, 32 * kMiB});
  // Four messages in many frames fill the large part, then all wait.
  ASSERT_TRUE(receive("a", 10 * kMiB, false));
  ASSERT_TRUE(receive("b", 10 * kMiB, false));
  ASSERT_TRUE(receive("c", 6 * kMiB, false));
  ASSERT_TRUE(receive("d", 6 * kMiB, false));
  const char* const all[] = {"a", "b", "c", "d"};
  for (const char* name : all) ASSERT_FALSE(step(name, 16 * kMiB, false));
  pass(milliseconds(400));
  for (const char* name : all) EXPECT_FALSE(step(name, 16 * kMiB, false));
  for (const char* name : all) EXPECT_TRUE(sender(name).gave_way.empty()) << name;
  pass(milliseconds(200));
  for (const char* name : all) EXPECT_FALSE(step(name, 16 * kMiB, false));
  // The youngest, one at a time.
  EXPECT_TRUE(sender("a").gave_way.empty());
  EXPECT_TRUE(sender("b").gave_way.empty());
  EXPECT_TRUE(sender("c").gave_way.empty());
  EXPECT_EQ(sender("d").gave_way.size(), 1u);
  pass(milliseconds(100));
  for (const char* name : all) EXPECT_FALSE(step(name, 16 * kMiB, false));
  EXPECT_TRUE(sender("c").gave_way.empty());
  finish("d");
  EXPECT_TRUE(receive("a", 16 * kMiB, false));
}

// Many fast senders of messages in many frames at once, together eight
// times the room: the room fills with messages that complete, not with
// many halves that all wait, so every one completes and none gives way.
TEST_F(ReceivingRoomPolicy, ManyFastSendersAtOnceAllComplete) {
  make_room({8 * kMiB, 32 * kMiB});
  constexpr int kSenders = 30;
  constexpr std::uint64_t kMessage = 11 * kMiB;
  std::vector<std::string> names;
  for (int i = 0; i < kSenders; ++i) names.push_back("s" + std::to_string(i));
  int done = 0;
  for (int round = 0; round < 100000 && done < kSenders; ++round) {
    for (const std::string& name : names) {
      if (senders_.count(name) != 0 && sender(name).filled >= kMessage) continue;
      step(name, kMessage, false);
      if (sender(name).filled >= kMessage) {
        ASSERT_TRUE(sender(name).gave_way.empty()) << name;
        finish(name);
        senders_[name].filled = kMessage;  // done: asks no more
        ++done;
      }
      ASSERT_LE(room_->held(), 48 * kMiB);
    }
    pass(milliseconds(1));
  }
  EXPECT_EQ(done, kSenders);
}

// Six senders of 12 MiB in 4 KiB frames at once, more than the large part
// holds: room kept for the front reaches the largest message's end (its
// own end unknown), so the front always ends and frees room, and the part
// never fills with halves that all wait a few bytes short.
TEST_F(ReceivingRoomPolicy, FramedSendersBeyondThePartAllEnd) {
  make_room({8 * kMiB, 32 * kMiB});
  constexpr std::uint64_t kMessage = 12 * kMiB;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back("s" + std::to_string(i));
  // Each starts past its first MiB (crossing is another case's).
  for (const std::string& name : names) sender(name).filled = kMiB + 4 * kKiB;
  int done = 0;
  for (int round = 0; round < 20000 && done < 6; ++round) {
    for (const std::string& name : names) {
      if (senders_.count(name) == 0 || sender(name).filled >= kMessage) continue;
      step(name, std::min(kMessage, sender(name).filled + 4 * kKiB), false);
      ASSERT_TRUE(sender(name).gave_way.empty()) << name;
      if (sender(name).filled >= kMessage) {
        finish(name);
        ++done;
      }
    }
    pass(milliseconds(5));
  }
  EXPECT_EQ(done, 6);
}

// A part whose holders all wait while messages crossing from the small part
// keep joining its line: only holders of the part's own room give way, so
// the part frees; a crossing message, holding none of it, never does.
TEST_F(ReceivingRoomPolicy, AStuckPartNeverClosesAMessageHoldingNoneOfItsRoom) {
  make_room({8 * kMiB, 32 * kMiB});
  // Two messages in many frames fill the large part, then both wait.
  constexpr std::uint64_t kMore = 16 * kMiB + 4 * kKiB;
  ASSERT_TRUE(receive("a", 16 * kMiB, false));
  ASSERT_TRUE(receive("b", 16 * kMiB, false));
  ASSERT_FALSE(step("a", kMore, false));
  ASSERT_FALSE(step("b", kMore, false));
  std::vector<std::string> crossing;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "crossing" + std::to_string(i);
    crossing.push_back(name);
    ASSERT_TRUE(receive(name, kMiB, false)) << name;
    ASSERT_FALSE(step(name, 2 * kMiB, false)) << name;
    pass(milliseconds(450));
    for (const char* holder : {"a", "b"}) step(holder, kMore, false);
    for (const std::string& other : crossing) {
      EXPECT_FALSE(step(other, 2 * kMiB, false));
      EXPECT_TRUE(sender(other).gave_way.empty()) << other;
    }
  }
  // The younger of the part's own holders gave way; the older was kept.
  EXPECT_TRUE(sender("a").gave_way.empty());
  ASSERT_EQ(sender("b").gave_way.size(), 1u);
  // Its room back, the line goes on in arrival order.
  finish("b");
  EXPECT_TRUE(step("a", kMore, false));
  finish("a");
  EXPECT_TRUE(step("crossing0", 2 * kMiB, false));
}

// Messages held back as they cross to the large part wait in its line
// however many they are: none stays in the small part's line or grows
// there, so small messages go on beside them and nothing gives way.
TEST_F(ReceivingRoomPolicy, MessagesHeldAtTheCrossingLeaveSmallMessagesBe) {
  make_room({8 * kMiB, 32 * kMiB});
  ASSERT_TRUE(receive("large1", 16 * kMiB));
  ASSERT_TRUE(receive("large2", 15 * kMiB + kMiB / 2));
  // 14 messages of 1 MiB go on to a continuation, past what crossing
  // messages may read apart.
  std::vector<std::string> crossing;
  for (int i = 0; i < 14; ++i) {
    const std::string name = "crossing" + std::to_string(i);
    crossing.push_back(name);
    ASSERT_TRUE(receive(name, kMiB, false)) << name;
    EXPECT_FALSE(step(name, kMiB + 4096, false)) << name;
  }
  // Small messages of every size up to the largest still come in, one
  // after another, the crossing ones asking meanwhile.
  for (const std::uint64_t size : {64 * kKiB, 256 * kKiB, kMiB}) {
    const std::string name = "small" + std::to_string(size);
    EXPECT_TRUE(receive(name, size)) << size;
    for (const std::string& other : crossing) EXPECT_FALSE(step(other, kMiB + 4096, false));
    finish(name);
  }
  for (const std::string& name : crossing) EXPECT_TRUE(sender(name).gave_way.empty()) << name;
  EXPECT_LE(room_->held(), 8 * kMiB + 32 * kMiB + 14 * (kMiB + kMaxStep));
  // The large part frees: the line goes on in arrival order.
  finish("large1");
  finish("large2");
  for (const std::string& name : crossing) EXPECT_TRUE(step(name, kMiB + 4096, false)) << name;
}

// Many connections start messages in 4 KiB frames that grow past the small
// part while the large part is full: those that crossed wait in its line
// holding what they read, the small part is that much smaller, and the
// rest all wait in the small part. Nothing is stuck there, only waiting on
// the large part: no small holder gives way, and once the large part frees
// the lines go on.
TEST_F(ReceivingRoomPolicy, MessagesWaitingForLargeRoomShedNoSmallHolder) {
  make_room({8 * kMiB, 32 * kMiB});
  ASSERT_TRUE(receive("large1", 16 * kMiB));
  ASSERT_TRUE(receive("large2", 16 * kMiB));
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("s" + std::to_string(i));
  const auto next_frames = [&] {
    bool any = false;
    for (const std::string& name : names) {
      any = step(name, sender(name).filled + 4 * kKiB, false) || any;
    }
    return any;
  };
  // Ten seconds of asking: the small part fills, then all wait.
  for (int round = 0; round < 10000; ++round) {
    next_frames();
    ASSERT_LE(room_->held(), 32 * kMiB + 2 * 8 * kMiB + 40 * kMaxStep);
    pass(milliseconds(1));
  }
  EXPECT_FALSE(next_frames());
  for (const std::string& name : names) EXPECT_TRUE(sender(name).gave_way.empty()) << name;
  finish("large1");
  finish("large2");
  EXPECT_TRUE(next_frames());
}

// Past half a part only its oldest message still coming grows. A node slow
// to read its sender (asking a second apart) keeps it the oldest: the
// younger do not grow into halves that all wait, nothing gives way, and
// each completes in turn.
TEST_F(ReceivingRoomPolicy, ALoadedNodeReceivesHonestMessagesInTurn) {
  make_room({8 * kMiB, 32 * kMiB});
  constexpr std::uint64_t kMessage = 14 * kMiB;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("s" + std::to_string(i));
  int done = 0;
  for (int round = 0; round < 2000 && done < 10; ++round) {
    for (const std::string& name : names) {
      if (senders_.count(name) != 0 && sender(name).filled >= kMessage) continue;
      step(name, kMessage, false);
      if (sender(name).filled >= kMessage) {
        finish(name);
        senders_[name].filled = kMessage;
        ++done;
      }
      ASSERT_LE(room_->held(), 40 * kMiB);
    }
    pass(milliseconds(900));
    for (const auto& [name, s] : senders_) ASSERT_TRUE(s.gave_way.empty()) << name;
  }
  EXPECT_EQ(done, 10);
}

// Past half the part, a message in many frames bringing bytes now is kept
// as much room again as it holds (its end unknown), and one whose sender
// stopped hands it on within a fraction of a second, though its last
// second still reads as a pace, long before it is behind enough to give
// way.
TEST_F(ReceivingRoomPolicy, ASenderThatStoppedBetweenFramesHandsOnItsTurn) {
  make_room({8 * kMiB, 32 * kMiB});
  ASSERT_TRUE(receive("whole", 16 * kMiB));
  while (sender("stopped").filled < 12 * kMiB) ASSERT_TRUE(step("stopped", 12 * kMiB, false));
  // The 4 MiB left are kept for it.
  EXPECT_FALSE(step("next", 8 * kMiB));
  pass(milliseconds(100));
  EXPECT_FALSE(step("next", 8 * kMiB));
  pass(milliseconds(200));
  EXPECT_TRUE(step("next", 8 * kMiB));
  EXPECT_TRUE(sender("stopped").gave_way.empty());
}

// Beside the front, a holder reading on is kept what it would bring over
// the next second, so a message that came after it does not make it a
// half; once it brings nothing now, that room goes on.
TEST_F(ReceivingRoomPolicy, AHolderReadingOnKeepsItsNextSecondFromThoseBehind) {
  make_room({8 * kMiB, 32 * kMiB});
  while (sender("front").filled < 8 * kMiB) ASSERT_TRUE(step("front", 16 * kMiB, false));
  ASSERT_TRUE(receive("whole", 8 * kMiB));
  while (sender("front").filled < 9 * kMiB) ASSERT_TRUE(step("front", 16 * kMiB, false));
  while (sender("reader").filled < 4 * kMiB) ASSERT_TRUE(step("reader", 16 * kMiB, false));
  EXPECT_FALSE(step("later", 8 * kMiB));
  pass(transport::SenderPace::kRecent);
  EXPECT_TRUE(step("later", 8 * kMiB));
}

// Past half the large part (a message come whole holds it), "older" holds
// 2 MiB of a 16 MiB frame and has brought nothing for a pace window since.
void ReceivingRoomPolicy::past_half_beside_an_older_reader() {
  make_room({8 * kMiB, 32 * kMiB});
  ASSERT_TRUE(receive("whole", 16 * kMiB));
  while (sender("older").filled < 2 * kMiB) ASSERT_TRUE(step("older", 16 * kMiB));
  pass(kPaceWindow);
}

// Past half the part, the front is kept all it lacks to its frame's end
// against every other message, an older one too. One that brought 10 MiB
// of a 16 MiB frame at once and stopped (as a holder gaming any window
// would) hands the front on within a fraction of a second, though its last
// second still reads as a pace, so the older message steps on.
TEST_F(ReceivingRoomPolicy, AFrontThatStoppedHandsItOnWithinAFractionOfASecond) {
  struct Case {
    Clock::duration stopped;
    bool older_steps;
  };
  const Case cases[] = {{milliseconds(100), false}, {milliseconds(300), true}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(past_half_beside_an_older_reader());
    while (sender("burst").filled < 10 * kMiB) ASSERT_TRUE(step("burst", 16 * kMiB));
    ASSERT_FALSE(step("older", 16 * kMiB));
    pass(c.stopped);
    EXPECT_EQ(step("older", 16 * kMiB), c.older_steps)
        << std::chrono::duration_cast<milliseconds>(c.stopped).count();
  }
}

// A message crossing from the small part paced itself there, and waits for
// large room with its clock stopped, so that pace never runs out: it is
// never the large part's front, and keeps no room from an older holder
// reading on.
TEST_F(ReceivingRoomPolicy, AMessageAtTheCrossingKeepsNoRoomFromOlderHolders) {
  ASSERT_NO_FATAL_FAILURE(past_half_beside_an_older_reader());
  // Half a MiB left free: less than the crossing message needs.
  const std::uint64_t rest = room_->free().large - kMaxStep / 2;
  while (sender("filler").filled < rest) ASSERT_TRUE(step("filler", rest));
  pass(ReceivingRoom::kReclaimEvery);
  while (sender("crossing").filled < kMiB) ASSERT_TRUE(step("crossing", kMiB, false));
  ASSERT_FALSE(step("crossing", kMiB + 4 * kKiB, false));
  EXPECT_TRUE(step("older", 16 * kMiB));
}

// Room is taken back from a holder behind its pace once a message has
// waited kWaitBeforeReclaim, soon enough for a fast message to end within a
// few seconds of its time alone; a shorter wait takes nothing back.
TEST_F(ReceivingRoomPolicy, AWaiterTakesRoomBackWithinASecond) {
  struct Case {
    Clock::duration waited;
    bool gives_way;
  };
  const Case cases[] = {{ReceivingRoom::kWaitBeforeReclaim - milliseconds(100), false},
                        {ReceivingRoom::kWaitBeforeReclaim, true}};
  for (const Case& c : cases) {
    make_room({8 * kMiB, 16 * kMiB});
    ASSERT_TRUE(receive("stalled", 16 * kMiB, false));  // then nothing more
    ASSERT_FALSE(step("waiter", 8 * kMiB));
    pass(c.waited);
    EXPECT_FALSE(step("waiter", 8 * kMiB));
    EXPECT_EQ(sender("stalled").gave_way.size(), c.gives_way ? 1u : 0u)
        << std::chrono::duration_cast<milliseconds>(c.waited).count();
  }
}

TEST_F(ReceivingRoomPolicy, AGiveWayEndsWithItsMessage) {
  make_room({8 * kMiB, 16 * kMiB});
  // A frame the message goes on after: it owes the room more.
  ASSERT_TRUE(receive("idle", 16 * kMiB, false));
  ASSERT_FALSE(step("waiter", 8 * kMiB));
  pass(std::chrono::seconds(3));
  ASSERT_FALSE(step("waiter", 8 * kMiB));
  ASSERT_EQ(sender("idle").gave_way.size(), 1u);
  // Its message ended before the give-way reached it: the next message of
  // the same connection takes room as any other.
  room_->give_back(sender("idle").holding);
  sender("idle").filled = 1024;
  EXPECT_TRUE(step("waiter", 8 * kMiB));
  EXPECT_TRUE(step("idle", 4 * kMiB));
}

// A message come whole owes no pace while its handler holds it (a large
// text parsed off the strand): beside it a holder behind gives way, and the
// whole one is kept however long the waiter waits.
TEST_F(ReceivingRoomPolicy, AMessageComeWholeNeverGivesWay) {
  make_room({8 * kMiB, 16 * kMiB});
  ASSERT_TRUE(receive("parsed", 8 * kMiB));
  ASSERT_TRUE(receive("idle", 7 * kMiB, false));
  for (int i = 0; i < 8; ++i) {
    while (step("waiter", 12 * kMiB)) {
    }
    pass(std::chrono::seconds(1));
    if (senders_.count("idle") != 0 && !sender("idle").gave_way.empty()) finish("idle");
  }
  EXPECT_EQ(senders_.count("idle"), 0u);
  EXPECT_TRUE(sender("parsed").gave_way.empty());
}

// A chunk frame's first bytes, of a message of `data_len` data bytes.
ReceivingRoom::Ask chunk_ask(const std::string& frame_head, std::uint64_t data_len) {
  ReceivingRoom::Ask ask;
  ask.head = reinterpret_cast<const std::uint8_t*>(frame_head.data());
  ask.head_size = frame_head.size();
  ask.binary = true;
  ask.filled = frame_head.size();
  ask.needed = frame_head.size() + data_len;
  ask.final_frame = true;
  return ask;
}

TEST(ReceivingRoomTest, DeclaredStreamsChunksDrawOnTheirReservation) {
  const std::string block = "0102030405060708";
  auto budget = std::make_shared<SessionBudget>(SessionBudgetLimits{});
  SessionState state("s", "127.0.0.1", budget);
  auto stream = std::make_shared<AppendStream>();
  stream->open = true;
  stream->bytes = 600000;
  stream->received = 262144;
  stream->budget = BudgetClaim::open(budget);
  ASSERT_TRUE(stream->budget.add_buffered(stream->bytes));
  {
    telemetry::MutexLock lock(state.mutex);
    state.append_streams[block] = stream;
  }
  auto head = [&](std::uint64_t offset, std::uint64_t data_len) {
    return ::qel::test::FrameBuilder{}.text("QELA").field(block).be(offset, 8).be(data_len, 4).str();
  };
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t data_len;
    std::uint64_t trailing;  // bytes past the data
    bool drawn;
  };
  const Case cases[] = {
      {"next chunk", 262144, 262144, 0, true},
      {"last chunk, to the declared size", 262144, 600000 - 262144, 0, true},
      {"past the declared size", 262144, 600000 - 262144 + 1, 0, false},
      {"out of order", 0, 1000, 0, false},
      {"bytes after its data", 262144, 1000, 1, false},
  };
  ReceivingRoom room({8 * kMiB, 16 * kMiB});
  for (const Case& c : cases) {
    ReceivingRoom::Holding holding;
    const std::string frame = head(c.offset, c.data_len);
    ReceivingRoom::Ask ask = chunk_ask(frame, c.data_len);
    ask.needed += c.trailing;
    const ReceivingRoom::Grant grant = room.take(holding, ask, &state);
    // Drawn: the whole chunk at once; otherwise room as for any message.
    EXPECT_EQ(grant.room,
              c.drawn ? ask.needed : std::min(ask.needed, ask.filled + ReceivingRoom::kReadAhead))
        << c.name;
    EXPECT_EQ(holding.on_stream(), c.drawn) << c.name;
    EXPECT_EQ(room.held(), c.drawn ? 0u : grant.room) << c.name;
    room.give_back(holding);
  }
  // A chunk over the chunk limit takes room, whatever its stream declared.
  ReceivingRoom limited({8 * kMiB, 16 * kMiB}, 262143);
  {
    ReceivingRoom::Holding holding;
    const std::string frame = head(262144, 262144);
    EXPECT_EQ(limited.take(holding, chunk_ask(frame, 262144), &state).room,
              frame.size() + ReceivingRoom::kReadAhead);
    EXPECT_FALSE(holding.on_stream());
    limited.give_back(holding);
  }
  // Without the connection's state, or for a stream never declared: room.
  ReceivingRoom::Holding holding;
  const std::string frame = head(262144, 1000);
  EXPECT_FALSE((room.take(holding, chunk_ask(frame, 1000), nullptr), holding.on_stream()));
  room.give_back(holding);
  const std::string other =
      ::qel::test::FrameBuilder{}.text("QELA").field("ffffffffffffffff").be(0, 8).be(1000, 4).str();
  EXPECT_FALSE((room.take(holding, chunk_ask(other, 1000), &state), holding.on_stream()));
  room.give_back(holding);
  EXPECT_EQ(room.held(), 0u);
}

}  // namespace
}  // namespace qel::business
