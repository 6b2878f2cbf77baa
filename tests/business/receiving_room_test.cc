// The receiving room's policy: whole frames from their header on, small and
// large messages apart, clients sharing each part max-min fairly, room to the
// client holding least, the least pace the only pace rule, and chunks of a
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
using std::chrono::seconds;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kKiB = 1024;
constexpr auto kDeadline = std::chrono::seconds(120);
const ReceivingRoom::Sizes kSizes{8 * kMiB, 32 * kMiB};

// A room on a clock of the test's, and senders (each named, of a client)
// whose bytes and give-ways the test drives and sees.
class ReceivingRoomPolicy : public ::testing::Test {
 protected:
  struct Sender {
    ReceivingRoom::Holding holding;
    transport::SenderPace pace;
    Clock::time_point deadline{};
    std::vector<std::uint64_t> gave_way;  // message numbers
    int woken = 0;
    std::uint64_t filled = kKiB;
    std::uint64_t room = 0;
    std::uint64_t per_second = 0;  // brought as time passes
  };

  void SetUp() override { room_ = std::make_unique<ReceivingRoom>(kSizes, 0, [this] { return now_; }); }

  // Sender `name` of client `client` (its name when empty).
  Sender& sender(const std::string& name, const std::string& client = "") {
    auto [it, fresh] = senders_.try_emplace(name);
    Sender& s = it->second;
    if (fresh) {
      s.pace.restart(now_);
      s.pace.brought(s.filled, now_);
      s.deadline = now_ + kDeadline;
      s.holding.peer = client.empty() ? name : client;
      s.holding.pace = [&s](Clock::time_point now) { return s.pace.read(now); };
      s.holding.give_way = [&s](std::uint64_t message, const std::string&) {
        s.gave_way.push_back(message);
      };
      s.holding.wake = [&s] { ++s.woken; };
    }
    return s;
  }

  // Asks for room to the end of a frame ending at `needed`, as a session
  // that read all it holds; true when granted. A waiter's bytes wait at the
  // node: its clock stands still.
  bool ask(const std::string& name, std::uint64_t needed, bool final_frame = true) {
    Sender& s = sender(name);
    ReceivingRoom::Ask a;
    a.message = 1;
    a.filled = s.filled;
    a.needed = needed;
    a.final_frame = final_frame;
    a.deadline = s.deadline;
    const ReceivingRoom::Grant grant = room_->take(s.holding, a, nullptr);
    if (grant.room <= s.filled) {
      s.pace.hold(now_);
      return false;
    }
    s.pace.release(now_);
    s.room = grant.room;
    return true;
  }
  // Brings `bytes` more of what its room holds.
  void bring(const std::string& name, std::uint64_t bytes) {
    Sender& s = sender(name);
    s.pace.brought(bytes, now_);
    s.filled += bytes;
  }
  // A holder of a frame of 2 * `bytes` that brings `bytes` at once, then
  // reads on at 1 KiB/s.
  void holds(const std::string& name, const std::string& client, std::uint64_t bytes) {
    sender(name, client).per_second = kKiB;
    ASSERT_TRUE(ask(name, 2 * bytes));
    bring(name, bytes - kKiB);
  }
  void finish(const std::string& name) {
    room_->give_back(sender(name).holding);
    senders_.erase(name);
  }
  // Time passes, a second at most at a time, each sender bringing its
  // bytes a second.
  void pass(Clock::duration time) {
    while (time > Clock::duration::zero()) {
      const Clock::duration by = std::min<Clock::duration>(time, seconds(1));
      now_ += by;
      time -= by;
      for (auto& [name, s] : senders_) {
        if (s.per_second != 0) bring(name, s.per_second * by / seconds(1));
      }
    }
  }
  bool gave_way(const std::string& name) { return !sender(name).gave_way.empty(); }
  // Beside "fast" (client f) reading on in a 24 MiB frame, a 4 MiB holder
  // of `client` that brings nothing, and a waiter: whether the holder was
  // told to give way for its pace. Only "fast" is left.
  bool shed_for_pace(const std::string& client) {
    holds("fast", "f", 12 * kMiB);
    holds("slow", client, 2 * kMiB);
    sender("fast").per_second = 100 * kKiB;
    sender("slow").per_second = 0;
    pass(seconds(11));
    sender("waiter", "w");
    EXPECT_FALSE(ask("waiter", 5 * kMiB));
    pass(ReceivingRoom::kReclaimAfter + ReceivingRoom::kReclaimEvery);
    EXPECT_FALSE(ask("waiter", 5 * kMiB));
    const bool told = gave_way("slow");
    finish("slow");
    finish("waiter");
    return told;
  }

  // Two 16 MiB frames (clients x and y) fill the large part, and "first",
  // as far over its share as they would be, waits kKeptAnyway for 16 MiB:
  // its step is kept.
  void keep_first_after_waiting() {
    holds("x", "x", 8 * kMiB);
    holds("y", "y", 8 * kMiB);
    sender("first", "first");
    EXPECT_FALSE(ask("first", 16 * kMiB));
    pass(ReceivingRoom::kKeptAnyway + ReceivingRoom::kReclaimEvery);
    EXPECT_FALSE(ask("first", 16 * kMiB));
  }
  // Then "h" waits for a 1 MiB frame and takes back the 17 MiB it and the
  // kept step need: x and y both give way and are gone.
  void take_back_for_h() {
    sender("h", "h");
    EXPECT_FALSE(ask("h", kMiB, false));
    pass(ReceivingRoom::kReclaimAfter + ReceivingRoom::kReclaimEvery);
    EXPECT_FALSE(ask("h", kMiB, false));
    ASSERT_TRUE(gave_way("x") && gave_way("y"));
    finish("x");
    finish("y");
  }

  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
  std::unique_ptr<ReceivingRoom> room_;
  std::map<std::string, Sender> senders_;
};

// A message holds its frame whole from the header on: one frame ending the
// message within a small message draws on the small part, anything else on
// the large one.
TEST_F(ReceivingRoomPolicy, RoomIsTakenAFrameAtATime) {
  struct Case {
    const char* name;
    std::uint64_t needed;
    bool final_frame;
    bool small;
  };
  const Case cases[] = {
      {"a small message", 600 * kKiB, true, true},
      {"the largest small message", ReceivingRoom::kSmallMessage, true, true},
      {"a large message", 9 * kMiB, true, false},
      {"a small frame of a message that goes on", 64 * kKiB, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ask(c.name, c.needed, c.final_frame)) << c.name;
    EXPECT_EQ(sender(c.name).room, c.needed) << c.name;
    const ReceivingRoom::Sizes free = room_->free();
    EXPECT_EQ(free.small, kSizes.small - (c.small ? c.needed : 0)) << c.name;
    EXPECT_EQ(free.large, kSizes.large - (c.small ? 0 : c.needed)) << c.name;
    finish(c.name);
  }
  // A message in frames holds them all as they come. At a frame's end,
  // asking one byte of the next, it takes as much again as its last frame:
  // the next frame's length is in a header not yet read.
  sender("framed");
  ASSERT_TRUE(ask("framed", 64 * kKiB, false));
  bring("framed", 63 * kKiB);
  ASSERT_TRUE(ask("framed", 64 * kKiB + 1, false));
  EXPECT_EQ(sender("framed").room, 128 * kKiB);
  ASSERT_TRUE(ask("framed", 3 * kMiB, true));
  EXPECT_EQ(room_->held(), 3 * kMiB);
  finish("framed");
  EXPECT_EQ(room_->held(), 0u);
}

TEST_F(ReceivingRoomPolicy, SmallMessagesNeverWaitBehindLargeOnes) {
  holds("large 1", "a", 8 * kMiB);
  holds("large 2", "b", 8 * kMiB);
  EXPECT_FALSE(ask("large 3", 2 * kMiB));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(ask("small " + std::to_string(i), kMiB)) << i;
  }
  EXPECT_FALSE(ask("small 8", kMiB));
}

// Nothing is taken back while nobody waits, nor before the line's first
// waited kReclaimAfter; then the client most over its share gives way, its
// youngest first, and only as much as the waiter needs, whatever its pace.
TEST_F(ReceivingRoomPolicy, AClientOverItsShareGivesWayWhileOthersWait) {
  holds("a old", "a", 6 * kMiB);   // holds 12 MiB
  holds("a young", "a", 6 * kMiB);
  holds("b", "b", 4 * kMiB);       // 8 MiB
  pass(seconds(30));
  EXPECT_FALSE(gave_way("a young"));
  // Client c waits for 12 MiB: shares are 8 for b, 12 for a and c.
  sender("c", "c");
  EXPECT_FALSE(ask("c", 12 * kMiB));
  pass(ReceivingRoom::kReclaimAfter / 2);
  EXPECT_FALSE(ask("c", 12 * kMiB));
  EXPECT_FALSE(gave_way("a young"));
  pass(ReceivingRoom::kReclaimAfter);
  EXPECT_FALSE(ask("c", 12 * kMiB));
  EXPECT_TRUE(gave_way("a young"));
  EXPECT_FALSE(gave_way("a old"));
  EXPECT_FALSE(gave_way("b"));
  EXPECT_EQ(sender("c").woken, 0);
  finish("a young");
  EXPECT_EQ(sender("c").woken, 1);
  EXPECT_TRUE(ask("c", 12 * kMiB));
}

// A waiter takes room back only from clients further over their share than
// it will be over its own once it steps: of three clients' 32 MiB (shares
// of 10.7), a 12 MiB waiter takes it from one of two holding 16, the
// youngest; an 18 MiB one takes nothing, and waits for room to come free
// while the holders read on.
TEST_F(ReceivingRoomPolicy, AWaiterTakesRoomOnlyFromClientsFurtherOverTheirShare) {
  for (const std::uint64_t wants : {12 * kMiB, 18 * kMiB}) {
    senders_.clear();
    SetUp();
    holds("a", "a", 8 * kMiB);
    pass(milliseconds(10));
    holds("b", "b", 8 * kMiB);
    sender("c", "c");
    EXPECT_FALSE(ask("c", wants));
    for (int i = 0; i < 20; ++i) {
      pass(milliseconds(250));
      ask("c", wants);
    }
    EXPECT_FALSE(gave_way("a")) << wants;
    EXPECT_EQ(gave_way("b"), wants < 16 * kMiB) << wants;
  }
}

// A waiter at its share takes room back too, from clients further over
// theirs than it will be: of four clients' 32 MiB (shares of 8), one holding
// its 8 MiB and waiting for 1 MiB more sheds the one holding 16, not the
// one holding its 8.
TEST_F(ReceivingRoomPolicy, AWaiterAtItsShareTakesRoomFromOneFurtherOver) {
  holds("a", "a", 8 * kMiB);  // a 16 MiB frame
  holds("b", "b", 4 * kMiB);  // 8 MiB
  holds("c", "c", 4 * kMiB);  // 8 MiB: the part is full
  sender("b").per_second = 0;
  bring("b", 4 * kMiB);
  EXPECT_FALSE(ask("b", 9 * kMiB));
  pass(ReceivingRoom::kReclaimAfter);
  sender("d", "d");
  EXPECT_FALSE(ask("d", 8 * kMiB));
  EXPECT_TRUE(gave_way("a"));
  EXPECT_FALSE(gave_way("c"));
  finish("a");
  EXPECT_TRUE(ask("b", 9 * kMiB));
}

// Room that comes free goes to the waiting client holding least, whoever
// came first; a client's own messages step in arrival order.
TEST_F(ReceivingRoomPolicy, FreeRoomGoesToTheClientHoldingLeast) {
  holds("f", "f", 2 * kMiB);        // 4 MiB
  holds("g", "g", 10 * kMiB);       // 20 MiB
  holds("x holds", "x", 3 * kMiB);  // 6 MiB: 2 MiB free
  sender("x waits", "x");
  sender("y waits", "y");
  sender("y later", "y");
  EXPECT_FALSE(ask("x waits", 3 * kMiB));
  EXPECT_FALSE(ask("y waits", 3 * kMiB));
  EXPECT_FALSE(ask("y later", 3 * kMiB / 2));
  finish("f");  // 6 MiB free
  EXPECT_EQ(sender("y waits").woken, 1);
  EXPECT_EQ(sender("y later").woken, 1);
  EXPECT_EQ(sender("x waits").woken, 0);
  // y's younger message does not pass its older one.
  EXPECT_FALSE(ask("y later", 3 * kMiB / 2));
  EXPECT_TRUE(ask("y waits", 3 * kMiB));
  EXPECT_TRUE(ask("y later", 3 * kMiB / 2));
  EXPECT_FALSE(ask("x waits", 3 * kMiB));
}

// A holder's next step goes to room before a new message, and a new message
// that waited kGrace goes as a holder's would: by the client holding least.
TEST_F(ReceivingRoomPolicy, ANewMessageThatWaitedTheGraceStepsLikeAHolder) {
  struct Case {
    const char* name;
    Clock::duration waited;
    bool new_first;
  };
  const Case cases[] = {
      {"just come", milliseconds(100), false},
      {"waited the grace", ReceivingRoom::kGrace, true},
  };
  for (const Case& c : cases) {
    senders_.clear();
    SetUp();
    holds("x", "x", 2 * kMiB);   // 4 MiB
    holds("g", "g", 12 * kMiB);  // 24 MiB
    sender("framed", "f");
    ASSERT_TRUE(ask("framed", 2 * kMiB, false)) << c.name;  // 2 MiB free
    bring("framed", 2 * kMiB - kKiB);
    EXPECT_FALSE(ask("framed", 5 * kMiB, false)) << c.name;
    sender("new", "n");
    EXPECT_FALSE(ask("new", 4 * kMiB)) << c.name;
    pass(c.waited);
    finish("x");  // 6 MiB free: room for one of the two
    EXPECT_EQ(sender("new").woken, c.new_first ? 1 : 0) << c.name;
    EXPECT_EQ(sender("framed").woken, c.new_first ? 0 : 1) << c.name;
  }
}

// Others may pass a waiter whose step does not fit; once it waited
// kReclaimAfter its step is kept for it.
TEST_F(ReceivingRoomPolicy, OthersPassAWaiterUntilItsStepIsKept) {
  holds("a", "a", 14 * kMiB);  // 28 MiB: 4 free
  sender("big", "big");
  EXPECT_FALSE(ask("big", 6 * kMiB));
  EXPECT_TRUE(ask("quick", kMiB, false));
  pass(ReceivingRoom::kReclaimAfter + ReceivingRoom::kReclaimEvery);
  EXPECT_FALSE(ask("big", 6 * kMiB));
  EXPECT_FALSE(ask("late", kMiB, false));
}

// Room kept for the line's first would be taken from others: it is kept
// only when those holding what it lacks are further over their share than
// it would be over its own, or once it waited kKeptAnyway.
TEST_F(ReceivingRoomPolicy, RoomIsKeptForAStepOnlyWhenFairOrLongAwaited) {
  holds("h", "h", 4 * kMiB);  // an 8 MiB frame
  holds("x", "x", 6 * kMiB);  // a 12 MiB frame: 12 MiB free
  sender("g", "g");
  EXPECT_FALSE(ask("g", 16 * kMiB));
  pass(ReceivingRoom::kGrace + ReceivingRoom::kReclaimEvery);
  // First in line now; with 16 MiB it would be 4 over its 12 MiB share,
  // and nobody is over theirs: others pass it.
  EXPECT_FALSE(ask("g", 16 * kMiB));
  EXPECT_TRUE(ask("s", kMiB, false));
  pass(ReceivingRoom::kReclaimAfter + ReceivingRoom::kReclaimEvery);
  EXPECT_FALSE(ask("g", 16 * kMiB));
  EXPECT_TRUE(ask("t", kMiB, false));
  EXPECT_FALSE(gave_way("h"));
  EXPECT_FALSE(gave_way("x"));
  pass(ReceivingRoom::kKeptAnyway);
  EXPECT_FALSE(ask("u", kMiB, false));
}

// Behind one address, the line's first is kept its step whatever its
// share: the client's other messages would only fill the part with halves.
TEST_F(ReceivingRoomPolicy, OneClientsFirstInLineIsKeptItsStep) {
  holds("older", "c", 14 * kMiB);  // a 28 MiB frame: 4 MiB free
  sender("first", "c");
  EXPECT_FALSE(ask("first", 8 * kMiB, false));
  pass(ReceivingRoom::kReclaimAfter + ReceivingRoom::kReclaimEvery);
  EXPECT_FALSE(ask("first", 8 * kMiB, false));
  bring("older", 14 * kMiB);
  EXPECT_FALSE(ask("older", 30 * kMiB, false));
}

// Room taken back for a waiter goes to it, not to one ahead of it in line
// that room is not kept for.
TEST_F(ReceivingRoomPolicy, RoomTakenBackForAWaiterIsKeptForIt) {
  holds("x", "x", 8 * kMiB);  // two 16 MiB frames fill the part
  holds("y", "y", 8 * kMiB);
  sender("first", "first");
  EXPECT_FALSE(ask("first", 16 * kMiB));  // would be 8 over its 8 MiB share
  sender("h", "h");
  EXPECT_FALSE(ask("h", 8 * kMiB, false));
  pass(ReceivingRoom::kReclaimAfter + ReceivingRoom::kReclaimEvery);
  EXPECT_FALSE(ask("h", 8 * kMiB, false));
  ASSERT_NE(gave_way("x"), gave_way("y"));
  finish(gave_way("x") ? "x" : "y");
  pass(ReceivingRoom::kReclaimEvery);
  EXPECT_FALSE(ask("first", 16 * kMiB));
  EXPECT_TRUE(ask("h", 8 * kMiB, false));
}

// Room taken back for a waiter and for the step kept for the line's first
// is kept for both: a newcomer gets none of it, before the claimant steps or
// after.
TEST_F(ReceivingRoomPolicy, RoomTakenBackBesideAKeptStepIsKeptForBoth) {
  keep_first_after_waiting();
  EXPECT_FALSE(gave_way("x") || gave_way("y"));  // kept, but takes nothing back
  ASSERT_NO_FATAL_FAILURE(take_back_for_h());
  sender("n", "n");
  EXPECT_FALSE(ask("n", 16 * kMiB));
  EXPECT_TRUE(ask("h", kMiB, false));
  EXPECT_FALSE(ask("n", 16 * kMiB));
  EXPECT_TRUE(ask("first", 16 * kMiB));
  EXPECT_TRUE(ask("n", 15 * kMiB));
}

// The kept first may step before the claimant does: the claimant's step
// stays kept, and a newcomer asking again and again gets only what is free
// beyond it.
TEST_F(ReceivingRoomPolicy, TheKeptFirstMayStepBeforeTheClaimant) {
  keep_first_after_waiting();
  ASSERT_NO_FATAL_FAILURE(take_back_for_h());
  sender("n", "n");
  EXPECT_FALSE(ask("n", 16 * kMiB));
  EXPECT_TRUE(ask("first", 16 * kMiB));
  EXPECT_FALSE(ask("n", 15 * kMiB + kKiB));
  EXPECT_FALSE(ask("n", 15 * kMiB + kKiB));
  EXPECT_TRUE(ask("h", kMiB, false));
  EXPECT_TRUE(ask("n", 15 * kMiB));
}

// Room kept regardless of shares holds only until the message steps: once
// over its share it is the first to give way to a client that waits, and
// coming again it waits kKeptAnyway again while others' steps pass it.
TEST_F(ReceivingRoomPolicy, RoomKeptAnywayProtectsNoLongerThanTheStep) {
  keep_first_after_waiting();
  finish("x");
  ASSERT_TRUE(ask("first", 16 * kMiB));
  sender("w", "w");
  EXPECT_FALSE(ask("w", kMiB, false));
  pass(ReceivingRoom::kReclaimAfter + ReceivingRoom::kReclaimEvery);
  EXPECT_FALSE(ask("w", kMiB, false));
  EXPECT_TRUE(gave_way("first"));
  EXPECT_FALSE(gave_way("y"));
  finish("first");
  EXPECT_TRUE(ask("w", kMiB, false));
  sender("w").per_second = kKiB;
  sender("again", "first");
  EXPECT_FALSE(ask("again", 16 * kMiB));
  pass(ReceivingRoom::kKeptAnyway - seconds(1));
  EXPECT_FALSE(ask("again", 16 * kMiB));
  EXPECT_TRUE(ask("passer", kMiB, false));
  EXPECT_FALSE(gave_way("y") || gave_way("w"));
}

// Either of the two a claim took room back for may leave (its connection
// killed) before it steps: the room kept for the other stays kept, and a
// newcomer gets only what is free beyond it.
TEST_F(ReceivingRoomPolicy, RoomTakenBackForTwoStaysKeptForTheOneLeft) {
  struct Case {
    const char* leaves;
    const char* stays;
    std::uint64_t stays_wants;
    bool final_frame;
    std::uint64_t newcomer_gets;  // of 32 MiB free, beside the one left
  };
  const Case cases[] = {
      {"h", "first", 16 * kMiB, true, 16 * kMiB},
      {"first", "h", kMiB, false, 31 * kMiB},
  };
  for (const Case& c : cases) {
    senders_.clear();
    SetUp();
    keep_first_after_waiting();
    ASSERT_NO_FATAL_FAILURE(take_back_for_h()) << c.leaves;
    finish(c.leaves);
    sender("n", "n");
    EXPECT_FALSE(ask("n", c.newcomer_gets + kKiB)) << c.leaves;
    EXPECT_TRUE(ask(c.stays, c.stays_wants, c.final_frame)) << c.leaves;
    EXPECT_TRUE(ask("n", c.newcomer_gets)) << c.leaves;
  }
}

// The least pace is the only pace rule, judged on the sender's own time:
// one that brought less than kMinPace over its window gives way first, even
// inside its share; one the node holds back, or whose message is whole,
// never.
TEST_F(ReceivingRoomPolicy, TheLeastPaceIsTheOnlyPaceRule) {
  struct Case {
    const char* name;
    std::uint64_t brought_each_second;
    bool node_holds;
    bool whole;
    bool gives_way;
  };
  const Case cases[] = {
      {"silent", 0, false, false, true},
      {"a byte now and then", 100, false, false, true},
      {"at the least pace", ReceivingRoom::kMinPace + 10, false, false, false},
      {"silent, held back by the node", 0, true, false, false},
      {"whole, parsed by the node", 0, false, true, false},
  };
  for (const Case& c : cases) {
    senders_.clear();
    SetUp();
    holds("holder", "h", 2 * kMiB);
    holds("fast", "f", 12 * kMiB);
    sender("holder").per_second = c.brought_each_second;
    sender("fast").per_second = 100 * kKiB;
    if (c.whole) sender("holder").pace.complete(now_);
    pass(seconds(10));
    if (c.node_holds) sender("holder").pace.hold(now_);
    pass(seconds(1));
    sender("waiter", "w");
    EXPECT_FALSE(ask("waiter", 5 * kMiB)) << c.name;
    pass(ReceivingRoom::kReclaimAfter + ReceivingRoom::kReclaimEvery);
    EXPECT_FALSE(ask("waiter", 5 * kMiB)) << c.name;
    EXPECT_EQ(gave_way("holder"), c.gives_way) << c.name;
    // Over its share, the fast one gives way when the slow one does not.
    EXPECT_EQ(gave_way("fast"), !c.gives_way) << c.name;
  }
}

// A client told to give way for its pace takes no room back from others for
// kPaceShedFor, even if it ends a small message meanwhile: coming again at
// once, it waits while the holders read on; after that it takes room back
// like any other client.
TEST_F(ReceivingRoomPolicy, AClientShedForItsPaceTakesNoRoomBackForAWhile) {
  struct Case {
    const char* label;
    bool ends_a_message;
  };
  const Case cases[] = {
      {"a message of its ends whole", true},
      {"none of its messages ends", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string client = std::string("s ") + c.label;
    ASSERT_TRUE(shed_for_pace(client));
    const Clock::time_point shed = now_;
    if (c.ends_a_message) {
      sender("short", client);
      ASSERT_TRUE(ask("short", 64 * kKiB, false));
      sender("short").pace.complete(now_);
      finish("short");
    }
    // Shares of 16 MiB: the fast one is 8 over, the slow one's client will
    // hold 12 once it steps.
    sender("slow again", client);
    while (now_ - shed < ReceivingRoom::kPaceShedFor - seconds(1)) {
      EXPECT_FALSE(ask("slow again", 12 * kMiB));
      pass(milliseconds(250));
    }
    EXPECT_FALSE(gave_way("fast"));
    pass(seconds(2));
    EXPECT_FALSE(ask("slow again", 12 * kMiB));
    pass(ReceivingRoom::kReclaimEvery);
    EXPECT_FALSE(ask("slow again", 12 * kMiB));
    EXPECT_TRUE(gave_way("fast"));
    finish("fast");
    finish("slow again");
  }
}

// Nor is room kept for such a client's next message, however long it waits,
// until kPaceShedFor has passed: others' steps pass it meanwhile.
TEST_F(ReceivingRoomPolicy, AClientShedForItsPaceHasNoRoomKeptForAWhile) {
  ASSERT_TRUE(shed_for_pace("s"));
  const Clock::time_point shed = now_;
  // 8 MiB free; stepping to 28 MiB would put it further over its share
  // than the fast one is over its own, so it takes nothing back.
  sender("slow again", "s");
  EXPECT_FALSE(ask("slow again", 28 * kMiB));
  pass(ReceivingRoom::kKeptAnyway + seconds(1));
  EXPECT_FALSE(ask("slow again", 28 * kMiB));
  EXPECT_TRUE(ask("passer", kMiB, false));
  finish("passer");
  pass(ReceivingRoom::kPaceShedFor - (now_ - shed) + ReceivingRoom::kReclaimEvery);
  EXPECT_FALSE(ask("slow again", 28 * kMiB));
  EXPECT_FALSE(ask("kept out", kMiB, false));
  EXPECT_FALSE(gave_way("fast"));
}

// When no holder reads on (a part full of halves), the client most over,
// or least under, its share gives way, the youngest first and one message
// every kReclaimAfter; the rest step and end, none shed while one reads on.
TEST_F(ReceivingRoomPolicy, APartOfHalvesShedsOneAtATime) {
  const std::vector<std::string> names{"a", "b", "c", "d"};
  for (const std::string& name : names) {
    sender(name);
    ASSERT_TRUE(ask(name, 7 * kMiB, false)) << name;
    bring(name, 7 * kMiB - kKiB);
    pass(milliseconds(10));
  }
  for (const std::string& name : names) EXPECT_FALSE(ask(name, 14 * kMiB)) << name;
  pass(ReceivingRoom::kReclaimAfter + ReceivingRoom::kReclaimEvery);
  for (const std::string& name : names) EXPECT_FALSE(ask(name, 14 * kMiB)) << name;
  EXPECT_TRUE(gave_way("d"));
  for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(gave_way(name)) << name;
  finish("d");
  EXPECT_EQ(sender("a").woken, 1);
  pass(ReceivingRoom::kReclaimAfter / 2);
  EXPECT_TRUE(ask("a", 14 * kMiB));
  sender("a").per_second = kMiB;
  for (int i = 0; i < 10; ++i) {
    pass(ReceivingRoom::kReclaimEvery);
    EXPECT_FALSE(ask("b", 14 * kMiB));
    EXPECT_FALSE(ask("c", 14 * kMiB));
  }
  for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(gave_way(name)) << name;
  finish("a");
  EXPECT_TRUE(ask("b", 14 * kMiB));
  EXPECT_TRUE(ask("c", 14 * kMiB));
}

// A waiter still waiting kLastCall before its deadline, or a quarter of
// the time from its first ask when that is shorter, is told 1013 while it
// can try again, not dropped at its deadline.
TEST_F(ReceivingRoomPolicy, AWaiterIsToldInTimeToRetry) {
  struct Case {
    const char* name;
    Clock::duration deadline;   // from its first ask
    Clock::duration last_call;  // before the deadline
  };
  const Case cases[] = {
      {"the default deadline", seconds(120), ReceivingRoom::kLastCall},
      {"a short deadline", seconds(8), seconds(2)},
  };
  for (const Case& c : cases) {
    senders_.clear();
    SetUp();
    holds("a", "a", 16 * kMiB);
    sender("a second", "a").deadline = now_ + c.deadline;
    EXPECT_FALSE(ask("a second", 4 * kMiB)) << c.name;
    pass(c.deadline - c.last_call - milliseconds(200));
    EXPECT_FALSE(ask("a second", 4 * kMiB)) << c.name;
    EXPECT_FALSE(gave_way("a second")) << c.name;
    pass(milliseconds(400));
    EXPECT_FALSE(ask("a second", 4 * kMiB)) << c.name;
    EXPECT_TRUE(gave_way("a second")) << c.name;
    EXPECT_FALSE(gave_way("a")) << c.name;
  }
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
    // Drawn or not, the whole frame at once; only what is not drawn is
    // the room's.
    EXPECT_EQ(grant.room, ask.needed) << c.name;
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
              frame.size() + 262144);
    EXPECT_FALSE(holding.on_stream());
    EXPECT_EQ(limited.held(), frame.size() + 262144);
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
