// Stream expiry of a connection's session state: creation time decides, the
// limit is strict, empty shared pointers stay.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "business/session_state.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A fixed present makes ages exact to the nanosecond. It lies 1000 hours after the clock's epoch,
// so even the stream opened 900 hours earlier has a positive time.
const Clock::time_point kNow = Clock::time_point(std::chrono::hours(1000));

std::shared_ptr<WriteBatchStream> write_batch_opened_at(Clock::time_point opened) {
  auto stream = std::make_shared<WriteBatchStream>();
  stream->created_at = opened;
  return stream;
}

struct PruneCase {
  const char* name;
  std::int64_t max_age_seconds;
  nanoseconds age;  // how long before kNow every stream was opened
  bool kept;
};

// A read batch holds a mutex, so it is made in place.
std::shared_ptr<ReadBatchStream> read_batch_opened_at(Clock::time_point opened) {
  auto stream = std::make_shared<ReadBatchStream>();
  stream->created_at = opened;
  return stream;
}

class PruneStaleTest : public ::testing::TestWithParam<PruneCase> {};

// Puts one stream of the same age into each of the four maps and prunes once. The maps must agree,
// so a rule missing from one of them shows up here.
TEST_P(PruneStaleTest, AppliesToEveryMap) {
  const PruneCase& c = GetParam();
  SessionState state("s1", "127.0.0.1:5000");
  const Clock::time_point opened = kNow - c.age;
  {
    // The inner scope frees the mutex before prune_stale is called; the test takes it again
    // afterwards to read the maps.
    telemetry::MutexLock lock(state.mutex);
    state.write_batches["w"] = write_batch_opened_at(opened);
    state.read_batches["r"] = read_batch_opened_at(opened);
    state.append_streams["0123456789abcdef"] = std::make_shared<AppendStream>();
    state.append_streams["0123456789abcdef"]->created_at = opened;
    state.append_batches["a"] = std::make_shared<AppendBatchStream>();
    state.append_batches["a"]->created_at = opened;
  }

  state.prune_stale(c.max_age_seconds, kNow);

  const std::size_t expected = c.kept ? 1u : 0u;
  telemetry::MutexLock lock(state.mutex);
  EXPECT_EQ(state.write_batches.size(), expected);
  EXPECT_EQ(state.read_batches.size(), expected);
  EXPECT_EQ(state.append_streams.size(), expected);
  EXPECT_EQ(state.append_batches.size(), expected);
}

// An age equal to the limit stays: 30 s is kept, 30 s and 1 ns is not. INT64_MAX seconds do not
// fit into 64-bit nanoseconds, so a plain conversion would overflow and could drop a stream that
// is well within the limit.
INSTANTIATE_TEST_SUITE_P(
    Ages, PruneStaleTest,
    ::testing::Values(PruneCase{"ZeroAgeOpenedNow", 0, nanoseconds(0), true},
                      PruneCase{"ZeroAgeOneNanosecondOld", 0, nanoseconds(1), false},
                      PruneCase{"AgeEqualToLimitStays", 30, seconds(30), true},
                      PruneCase{"JustOverLimitGoes", 30, seconds(30) + nanoseconds(1), false},
                      PruneCase{"YoungStays", 30, seconds(5), true},
                      PruneCase{"HugeLimitSaturates", INT64_MAX, std::chrono::hours(900), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PruneStale, EmptySharedPointerEntriesStay) {
  SessionState state("s1", "");
  {
    telemetry::MutexLock lock(state.mutex);
    // A null entry has no created_at to read, so pruning has to test the pointer before it looks
    // at the age.
    state.read_batches["r"] = nullptr;
    state.append_batches["a"] = nullptr;
  }
  state.prune_stale(0, kNow);
  telemetry::MutexLock lock(state.mutex);
  EXPECT_EQ(state.read_batches.count("r"), 1u);
  EXPECT_EQ(state.append_batches.count("a"), 1u);
}

TEST(PruneStale, StreamHeldElsewhereOutlivesItsEntry) {
  SessionState state("s1", "");
  auto held = read_batch_opened_at(kNow - seconds(100));
  {
    telemetry::MutexLock lock(state.mutex);
    state.read_batches["r"] = held;
  }
  state.prune_stale(10, kNow);
  telemetry::MutexLock lock(state.mutex);
  EXPECT_TRUE(state.read_batches.empty());
  // A count of one means the map let go of its reference and held keeps the other. Pruning removes
  // the entry, but a stream still in use elsewhere stays alive.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(PruneStale, PrunedReadBatchGivesItsBudgetBack) {
  SessionState state("s1", "");
  auto stream = read_batch_opened_at(kNow - seconds(100));
  {
    // The stream's lock ends with this scope, before the state's mutex is taken, so this test does
    // not hold both at once.
    telemetry::MutexLock stream_lock(stream->mutex);
    stream->budget = BudgetClaim::open(state.budget);
    ASSERT_TRUE(stream->budget.add_buffered(4096));
  }
  {
    telemetry::MutexLock lock(state.mutex);
    // Moved rather than copied, so that the map has the last reference. Erasing the entry then
    // destroys the stream and its claim, which returns the slot and the 4096 bytes; a copy kept in
    // the test would hold them back.
    state.read_batches["r"] = std::move(stream);
  }
  ASSERT_EQ(state.budget->usage().open_streams, 1u);
  state.prune_stale(10, kNow);
  EXPECT_EQ(state.budget->usage().open_streams, 0u);
  EXPECT_EQ(state.budget->usage().buffered_bytes, 0u);
}

TEST(PruneStale, OnlyOldEntriesOfAMapGo) {
  SessionState state("s1", "");
  {
    telemetry::MutexLock lock(state.mutex);
    // With a limit of 60 s, 61 s is too old and 1 s is not, so pruning must judge entry by entry
    // and not clear the whole map.
    state.write_batches["old"] = write_batch_opened_at(kNow - seconds(61));
    state.write_batches["new"] = write_batch_opened_at(kNow - seconds(1));
  }
  state.prune_stale(60, kNow);
  telemetry::MutexLock lock(state.mutex);
  ASSERT_EQ(state.write_batches.size(), 1u);
  EXPECT_EQ(state.write_batches.count("new"), 1u);
}

// A finished read batch leaves only its id; the ids remembered are the most
// recent ones, the oldest forgotten first.
TEST(RetireReadBatch, KeepsOnlyTheIdAndForgetsTheOldest) {
  SessionState state("s1", "");
  const std::size_t capacity = SessionState::kRememberedReadBatches;
  // The loop includes capacity itself and so retires capacity + 1 batches, one more than can be
  // remembered. That pushes out b0 and leaves b1 as the oldest id still known.
  for (std::size_t i = 0; i <= capacity; ++i) {
    auto stream = read_batch_opened_at(kNow);
    stream->batch_id = "b" + std::to_string(i);
    {
      telemetry::MutexLock lock(state.mutex);
      state.read_batches[stream->batch_id] = stream;
    }
    state.retire_read_batch(stream);
    // Only the local pointer may be left: the map's reference is gone and the memory of finished
    // batches keeps none, so the record dies with this pass of the loop.
    EXPECT_EQ(stream.use_count(), 1) << i;
  }
  {
    telemetry::MutexLock lock(state.mutex);
    EXPECT_TRUE(state.read_batches.empty());
    EXPECT_EQ(state.finished_read_batches.size(), capacity);
  }
  EXPECT_FALSE(state.read_batch_id_used("b0"));
  EXPECT_TRUE(state.read_batch_id_used("b1"));
  EXPECT_TRUE(state.read_batch_id_used("b" + std::to_string(capacity)));
}

// A record that is no longer the map's entry (pruned, its id then reused)
// must not take the newer batch out.
TEST(RetireReadBatch, LeavesAnotherRecordUnderTheSameIdAlone) {
  SessionState state("s1", "");
  auto old_stream = read_batch_opened_at(kNow);
  auto new_stream = read_batch_opened_at(kNow);
  old_stream->batch_id = new_stream->batch_id = "b";
  {
    telemetry::MutexLock lock(state.mutex);
    state.read_batches["b"] = new_stream;
  }
  // Both records carry the id "b", so comparing ids is not enough; the entry has to be the very
  // record passed in. The id must not be noted as finished either, because the newer batch under
  // it is still open.
  state.retire_read_batch(old_stream);
  telemetry::MutexLock lock(state.mutex);
  ASSERT_EQ(state.read_batches.count("b"), 1u);
  EXPECT_EQ(state.read_batches["b"], new_stream);
  EXPECT_EQ(state.finished_read_batches.size(), 0u);
}

// The ids in inserted go in from left to right. Afterwards those in remembered must be found and
// those in forgotten must not.
struct RememberCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::string> inserted;
  std::vector<std::string> remembered;
  std::vector<std::string> forgotten;
};

class RememberedIdsTest : public ::testing::TestWithParam<RememberCase> {};

TEST_P(RememberedIdsTest, KeepsTheNewestUpToItsCapacity) {
  const RememberCase& c = GetParam();
  RememberedIds ids(c.capacity);
  for (const std::string& id : c.inserted) ids.insert(id);
  for (const std::string& id : c.remembered) EXPECT_TRUE(ids.contains(id)) << id;
  for (const std::string& id : c.forgotten) EXPECT_FALSE(ids.contains(id)) << id;
  EXPECT_LE(ids.size(), c.capacity);
}

// With room for two, a third id pushes out "a", the oldest. Inserting "a" twice must not count as
// a new entry, or it would evict one of the only two ids there are. With no room at all, even the
// id just inserted is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, RememberedIdsTest,
    ::testing::Values(
        RememberCase{"OldestGoesFirst", 2, {"a", "b", "c"}, {"b", "c"}, {"a"}},
        RememberCase{"RepeatDoesNotEvict", 2, {"a", "b", "a"}, {"a", "b"}, {}},
        RememberCase{"ZeroCapacityKeepsNothing", 0, {"a"}, {}, {"a"}},
        // Long ids live on the heap, short ones inside the string: both
        // must stay findable while other ids come and go.
        RememberCase{"LongAndShortIds", 3,
                     {std::string(255, 'x'), "s", std::string(200, 'y'), "t"},
                     {"s", std::string(200, 'y'), "t"}, {std::string(255, 'x')}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::business
