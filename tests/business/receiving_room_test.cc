// The receiving room's policy: room all or nothing, large messages in
// arrival order, a fragmented message's first MiB at its first frame, and
// chunks of a declared stream drawn on the stream's reservation.

#include "business/receiving_room.h"

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "business/session_state.h"
#include "telemetry/mutex_lock.h"
#include "tests/support/frame_builder.h"

namespace qel::business {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

ReceivingRoom::Ask ask_for(std::uint64_t needed, bool final_frame = true,
                           std::uint64_t filled = 1024) {
  ReceivingRoom::Ask ask;
  ask.filled = filled;
  ask.needed = needed;
  ask.final_frame = final_frame;
  return ask;
}

TEST(ReceivingRoomTest, LargeMessagesTakeTheirRoomWholeInArrivalOrder) {
  ReceivingRoom room({8 * kMiB, 16 * kMiB});
  ReceivingRoom::Holding first, second, third;
  EXPECT_EQ(room.take(first, ask_for(12 * kMiB), nullptr).room, 12 * kMiB);
  // The second does not fit; the third would, but comes after it.
  EXPECT_LT(room.take(second, ask_for(8 * kMiB), nullptr).room, 8 * kMiB);
  EXPECT_LT(room.take(third, ask_for(2 * kMiB), nullptr).room, 2 * kMiB);
  EXPECT_EQ(room.held(), 12 * kMiB);
  room.give_back(first);
  EXPECT_EQ(room.take(third, ask_for(2 * kMiB), nullptr).room, 0u);
  EXPECT_EQ(room.take(second, ask_for(8 * kMiB), nullptr).room, 8 * kMiB);
  EXPECT_EQ(room.take(third, ask_for(2 * kMiB), nullptr).room, 2 * kMiB);
  // One that leaves the line lets the next one on.
  ReceivingRoom::Holding fourth, fifth;
  EXPECT_EQ(room.take(fourth, ask_for(16 * kMiB), nullptr).room, 0u);
  EXPECT_EQ(room.take(fifth, ask_for(4 * kMiB), nullptr).room, 0u);
  room.give_back(fourth);
  EXPECT_EQ(room.take(fifth, ask_for(4 * kMiB), nullptr).room, 4 * kMiB);
  room.give_back(second);
  room.give_back(third);
  room.give_back(fifth);
  EXPECT_EQ(room.held(), 0u);
}

TEST(ReceivingRoomTest, FragmentedMessageTakesItsFirstMibThenALargestMessage) {
  ReceivingRoom room({4 * kMiB, 16 * kMiB});
  ReceivingRoom::Holding framed;
  const ReceivingRoom::Grant first = room.take(framed, ask_for(5000, false), nullptr);
  EXPECT_EQ(first.room, kMiB);
  EXPECT_EQ(first.min_progress, ReceivingRoom::kSmallProgressBytes);
  // Past its first MiB: room for a largest message, the small room given back.
  const ReceivingRoom::Grant large = room.take(framed, ask_for(kMiB + 1, false, kMiB), nullptr);
  EXPECT_EQ(large.room, ReceivingRoom::kLargestMessage);
  EXPECT_EQ(large.min_progress, ReceivingRoom::kLargeProgressBytes);
  EXPECT_EQ(room.held(), ReceivingRoom::kLargestMessage);
  // Small messages sent whole take their length, all or nothing.
  ReceivingRoom::Holding whole[4];
  for (auto& holding : whole) {
    EXPECT_EQ(room.take(holding, ask_for(kMiB - 1000), nullptr).room, kMiB - 1000);
  }
  ReceivingRoom::Holding none;
  EXPECT_EQ(room.take(none, ask_for(4001), nullptr).room, 0u);
  EXPECT_EQ(none.small, 0u);
  EXPECT_EQ(room.take(none, ask_for(4000), nullptr).room, 4000u);
  room.give_back(framed);
  room.give_back(none);
  for (auto& holding : whole) room.give_back(holding);
  EXPECT_EQ(room.held(), 0u);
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
    EXPECT_EQ(grant.room, ask.needed) << c.name;
    EXPECT_EQ(holding.on_stream, c.drawn) << c.name;
    EXPECT_EQ(room.held(), c.drawn ? 0u : ask.needed) << c.name;
    EXPECT_EQ(grant.min_progress == 0, c.drawn) << c.name;
    room.give_back(holding);
  }
  // Without the connection's state, or for a stream never declared: room.
  ReceivingRoom::Holding holding;
  const std::string frame = head(262144, 1000);
  EXPECT_FALSE((room.take(holding, chunk_ask(frame, 1000), nullptr), holding.on_stream));
  room.give_back(holding);
  const std::string other =
      ::qel::test::FrameBuilder{}.text("QELA").field("ffffffffffffffff").be(0, 8).be(1000, 4).str();
  EXPECT_FALSE((room.take(holding, chunk_ask(other, 1000), &state), holding.on_stream));
  room.give_back(holding);
  EXPECT_EQ(room.held(), 0u);
}

}  // namespace
}  // namespace qel::business
