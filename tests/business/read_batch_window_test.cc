// The read batch window: what the pump does for each item state, how
// acknowledgements free slots, and how "next_offset" is read.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "business/read_batch_window.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {
namespace {

using nlohmann::json;
using Kind = PumpStep::Kind;

// Checks the flow control of a batch read, in which frames take slots of a window and
// acknowledgements give them back. next_pump_step looks at the item at the cursor and says whether
// to send, read, end or wait; record_frame and record_range_read then enter that step in the
// stream, and apply_read_ack removes acknowledged frames and frees slots. The slot count belongs
// to the stream and is shared by its items, while offsets are kept per item. The tests hold the
// stream's mutex while they use it.
TEST(ReadChunkCap, SmallerOfLimitAndChunkSizeAndZeroIsNoLimit) {
  EXPECT_EQ(read_chunk_cap(10485760), 262144u);
  EXPECT_EQ(read_chunk_cap(262144), 262144u);
  EXPECT_EQ(read_chunk_cap(65536), 65536u);
  EXPECT_EQ(read_chunk_cap(1), 1u);
  // A plain minimum would give 0 here, and chunks of no bytes would never move an item forward.
  EXPECT_EQ(read_chunk_cap(0), 262144u);
}

TEST(AckNextOffset, ReadsIntegersAndTruncatesFloatsInRange) {
  struct Case {
    const char* request;
    std::uint64_t expected;
  };
  // Whatever is not a number from 0 up to 2^64 - 1 reads as 0, so a caller cannot tell a missing
  // offset from a real 0. Integers must not pass through a double, which would round
  // 18446744073709551615 up to 2^64. Floats need the range check before the cast, as converting
  // one that does not fit is undefined behaviour in C++; 1e19 is above the signed maximum but
  // still fits.
  const std::vector<Case> cases = {
      {R"({"next_offset":262144})", 262144},
      {R"({"next_offset":18446744073709551615})", 18446744073709551615ull},
      {R"({"next_offset":0})", 0},
      {R"({"next_offset":-1})", 0},
      {R"({"next_offset":-9223372036854775808})", 0},
      {R"({"next_offset":4096.7})", 4096},
      {R"({"next_offset":1e19})", 10000000000000000000ull},
      {R"({"next_offset":1.8446744073709552e19})", 0},  // 2^64: out of range
      {R"({"next_offset":1e300})", 0},
      {R"({"next_offset":-0.5})", 0},
      {R"({"next_offset":"4096"})", 0},
      {R"({"next_offset":null})", 0},
      {R"({"next_offset":true})", 0},
      {R"({"next_offset":[4096]})", 0},
      {R"({})", 0},
      {R"([4096])", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ack_next_offset(json::parse(c.request)), c.expected) << c.request;
  }
}

// One item of `total` bytes at the cursor, begun and buffered unless a case
// changes it.
struct PumpCase {
  const char* name;
  std::uint64_t total;
  std::uint64_t sent;
  // End offsets of the frames sent and not yet acknowledged, so a first frame of 1000 bytes is
  // listed as 1000.
  std::vector<std::uint64_t> unacked;
  // Set apart from the list above, because the window counts slots for the whole stream:
  // WindowFull has 8 in use with no entry for this item.
  std::uint32_t in_flight;
  bool begun;
  bool done;
  bool streaming;
  bool read_pending;
  std::uint64_t current_index;
  Kind kind;
  // Offset and length are compared only for send_frame and read_range; for the other kinds the
  // test looks at the kind alone.
  std::uint64_t offset;
  std::uint64_t length;
};

TEST(NextPumpStep, ActsOnlyOnAnOpenItemWithinTheWindow) {
  // A frame is the smaller of the cap and what is left: 2500 - 2000 gives 500. An item ends only
  // when everything is sent and nothing is unacknowledged. The begun and done flags must be tested
  // before that, or an empty item would end before it began (0 of 0 sent) and an ended one would
  // end again. A pending read also waits, since sent_offset has not moved and a second read would
  // ask for the same range.
  const std::vector<PumpCase> cases = {
      {"FirstFrame", 2500, 0, {}, 0, true, false, false, false, 0, Kind::send_frame, 0, 1000},
      {"LastFrameIsShort", 2500, 2000, {2000}, 1, true, false, false, false, 0, Kind::send_frame,
       2000, 500},
      {"WindowFull", 20000, 8000, {}, 8, true, false, false, false, 0, Kind::wait, 0, 0},
      {"AllSentSomeUnacked", 2500, 2500, {2500}, 1, true, false, false, false, 0, Kind::wait, 0,
       0},
      {"AllSentAndAcked", 2500, 2500, {}, 0, true, false, false, false, 0, Kind::end_item, 2500,
       0},
      {"EmptyBlockEndsAtOnce", 0, 0, {}, 0, true, false, false, false, 0, Kind::end_item, 0, 0},
      {"NotBegunWaits", 2500, 0, {}, 0, false, false, false, false, 0, Kind::wait, 0, 0},
      {"NotBegunEmptyWaits", 0, 0, {}, 0, false, false, false, false, 0, Kind::wait, 0, 0},
      {"EndedItemWaits", 2500, 2500, {}, 0, true, true, false, false, 0, Kind::wait, 0, 0},
      {"StreamingReads", 2500, 1000, {1000}, 1, true, false, true, false, 0, Kind::read_range,
       1000, 1000},
      {"StreamingReadPendingWaits", 2500, 1000, {}, 1, true, false, true, true, 0, Kind::wait, 0,
       0},
      {"CursorPastTheEndWaits", 2500, 0, {}, 0, true, false, false, false, 1, Kind::wait, 0, 0},
  };
  for (const PumpCase& c : cases) {
    ReadBatchStream stream;
    // Declared after the stream, so it unlocks before the stream and its mutex are destroyed.
    telemetry::MutexLock lock(stream.mutex);
    stream.items.resize(1);
    ReadBatchStream::Item& item = stream.items[0];
    item.total_bytes = c.total;
    item.body.resize(c.streaming ? 0 : c.total);
    item.sent_offset = c.sent;
    item.unacked_offsets = c.unacked;
    item.begun = c.begun;
    item.done = c.done;
    item.streaming = c.streaming;
    item.read_pending = c.read_pending;
    stream.in_flight = c.in_flight;
    stream.current_index = c.current_index;
    const PumpStep step = next_pump_step(stream, 1000);
    EXPECT_EQ(step.kind, c.kind) << c.name;
    if (step.kind == Kind::send_frame || step.kind == Kind::read_range) {
      EXPECT_EQ(step.offset, c.offset) << c.name;
      EXPECT_EQ(step.length, c.length) << c.name;
    }
  }
}

// A buffered item of 20 frames of 1000 bytes: what each acknowledgement
// lets out, running the pump as the handler does.
TEST(ReadWindow, AcknowledgementSequence) {
  ReadBatchStream stream;
  telemetry::MutexLock lock(stream.mutex);
  stream.items.resize(2);
  stream.items[0].item_id = "r1";
  // The body is left empty: the steps are worked out from the sizes alone.
  stream.items[0].total_bytes = 20000;
  stream.items[0].begun = true;
  stream.items[1].item_id = "r2";
  auto pump = [&stream] {
    stream.mutex.assert_held();  // the test body holds it
    int frames = 0;
    for (PumpStep step = next_pump_step(stream, 1000); step.kind == Kind::send_frame;
         step = next_pump_step(stream, 1000)) {
      // Without this the next step would be the same frame again and the loop would not end. The
      // last argument is false because no range read has already taken a slot for the frame.
      record_frame(stream, stream.items[0], step.offset + step.length, false);
      ++frames;
    }
    return frames;
  };
  struct Step {
    const char* what;
    const char* item_id;
    std::uint64_t next_offset;
    bool applied;
    int frames;
    std::uint32_t in_flight;
    std::size_t unacked;
  };
  // The first pump leaves 1000 to 8000 unacknowledged. Acknowledging 3000 drops three entries and
  // lets out 9000 to 11000. The next three free one slot each but remove no entry, so the list
  // grows to 11, and 4500 does not clear 4000. Then 14000 clears all 11 with only 8 slots in use;
  // the count stops at 0, and the last six frames go out.
  const std::vector<Step> steps = {
      {"third frame acknowledges the first three", "r1", 3000, true, 3, 8, 8},
      {"repeated acknowledgement frees one slot", "r1", 3000, true, 1, 8, 9},
      {"value that ends no frame frees one slot", "r1", 4500, true, 1, 8, 10},
      {"other item's id frees a slot of the batch", "r2", 0, true, 1, 8, 11},
      {"unknown item changes nothing", "r9", 4000, false, 0, 8, 11},
      {"cumulative over the whole list", "r1", 14000, true, 6, 6, 6},
      {"last frame", "r1", 20000, true, 0, 0, 0},
  };
  EXPECT_EQ(pump(), 8);
  EXPECT_EQ(stream.in_flight, 8u);
  for (const Step& s : steps) {
    EXPECT_EQ(apply_read_ack(stream, s.item_id, s.next_offset), s.applied) << s.what;
    EXPECT_EQ(pump(), s.frames) << s.what;
    EXPECT_EQ(stream.in_flight, s.in_flight) << s.what;
    EXPECT_EQ(stream.items[0].unacked_offsets.size(), s.unacked) << s.what;
  }
  EXPECT_EQ(stream.items[0].acked_offset, 20000u);
  EXPECT_EQ(next_pump_step(stream, 1000).kind, Kind::end_item);
}

TEST(ReadWindow, AcknowledgementGoesToTheFirstItemOfThatId) {
  ReadBatchStream stream;
  telemetry::MutexLock lock(stream.mutex);
  stream.items.resize(2);
  for (auto& item : stream.items) {
    item.item_id = "same";
    item.unacked_offsets = {10, 20};
  }
  // Fewer slots than the four listed offsets, so the first acknowledgement, which clears two
  // entries, already empties the window.
  stream.in_flight = 2;
  ASSERT_TRUE(apply_read_ack(stream, "same", 20));
  EXPECT_TRUE(stream.items[0].unacked_offsets.empty());
  EXPECT_EQ(stream.items[1].unacked_offsets, (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(stream.in_flight, 0u);
  // Nothing left to free: the window never goes below empty.
  ASSERT_TRUE(apply_read_ack(stream, "same", 99));
  EXPECT_EQ(stream.in_flight, 0u);
  // The acknowledged offset moves to 99 although no frame ended there.
  EXPECT_EQ(stream.items[0].acked_offset, 99u);
}

TEST(ReadWindow, RangeReadSlotBecomesItsFrame) {
  ReadBatchStream stream;
  telemetry::MutexLock lock(stream.mutex);
  stream.items.resize(1);
  ReadBatchStream::Item& item = stream.items[0];
  // The slot is taken when the read starts, so reads under way count against the window too.
  record_range_read(stream, item);
  EXPECT_TRUE(item.read_pending);
  EXPECT_EQ(stream.in_flight, 1u);
  // Cleared by the caller once the read is back; record_frame is then told with true that the slot
  // is already counted, and the total stays 1 instead of becoming 2.
  item.read_pending = false;
  record_frame(stream, item, 1000, true);
  EXPECT_EQ(stream.in_flight, 1u);
  EXPECT_EQ(item.sent_offset, 1000u);
  record_range_read(stream, item);
  // A failed read sends no frame that could be acknowledged, so its slot must be returned here:
  // the count goes from 1 to 2 and back to 1, which is the frame sent above.
  record_range_failure(stream, item);
  EXPECT_FALSE(item.read_pending);
  EXPECT_EQ(stream.in_flight, 1u);
}

}  // namespace
}  // namespace qel::business
