#include "storage/block_store.h"

#include <fcntl.h>

#include <future>
#include <thread>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "storage/durable_file.h"
#include "telemetry/metrics_collector.h"
#include "tests/storage/store_fixture.h"
#include "tests/storage/store_test_data.h"
#include "tests/support/eventually.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;

// Every operation of the store, refused at admission by a zero limit: the
// callback has run, once, on the calling thread, before the call returned.
TEST(BlockStoreAdmissionTest, FullQueueRefusesEveryOperationOnTheCallingThread) {
  test::StoreFixture fixture;
  telemetry::MetricsCollector metrics;
  fixture.open(FileOps::posix(), 0, &metrics);
  BlockStore& store = fixture.store();
  EXPECT_TRUE(store.is_saturated());
  const auto caller = std::this_thread::get_id();
  int calls = 0;
  auto check = [&](bool ok, ErrorCode code) {
    ++calls;
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, ErrorCode::SERVICE_UNAVAILABLE);
  };
  store.read(kId, [&](ReadResult r) { check(r.ok, r.code); });
  store.read_range(kId, 0, 1, [&](ReadRangeResult r) { check(r.ok, r.code); });
  store.write(kId, bytes_of("x"), {}, [&](WriteResult r) { check(r.ok, r.code); });
  store.write_with_defaults(kId, bytes_of("x"), [&](WriteResult r) { check(r.ok, r.code); });
  store.scrub(kId, [&](ScrubResult r) { check(r.ok, r.code); });
  // A refused block info is told apart from a missing block by its code.
  store.get_block_info(kId, [&](BlockInfo info) {
    check(info.ok, info.code);
    EXPECT_FALSE(info.exists);
    EXPECT_EQ(info.consistency_mode, "linear");
  });
  // A refused staged write still consumes its staged file.
  auto staged = fixture.root() / "staged";
  ASSERT_TRUE(atomic_write_file(staged, bytes_of("payload")));
  store.write_from_file(kId, staged.string(), 0, {}, [&](WriteResult r) { check(r.ok, r.code); });
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(metrics.worker_pool_rejected_tasks.load(), 7u);
  EXPECT_EQ(store.queue_depth(), 0u);
}

// Blocks the first open of a chosen path until released.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<bool> armed{true};

  FileOps ops(const fs::path& path) {
    FileOps ops = FileOps::posix();
    ops.open = [this, path, real = ops.open](const char* p, int flags, mode_t mode) {
      if (fs::path(p) == path && armed.exchange(false)) {
        entered.set_value();
        released.wait();
      }
      return real(p, flags, mode);
    };
    return ops;
  }
};

TEST(BlockStoreAdmissionTest, LimitCountsPendingJobsAndFreesAsTheyFinish) {
  test::StoreFixture fixture(1);
  Gate gate;
  fixture.open(gate.ops(fixture.body_path(kId)), 1);
  BlockStore& store = fixture.store();
  ASSERT_TRUE(store.do_write(kId, bytes_of("abc"), {}).ok);

  std::promise<ReadResult> first;
  store.read(kId, [&](ReadResult r) { first.set_value(std::move(r)); });
  gate.entered.get_future().wait();
  EXPECT_EQ(store.queue_depth(), 1u);
  EXPECT_TRUE(store.is_saturated());
  bool refused = false;
  store.read(kId, [&](ReadResult r) { refused = r.code == ErrorCode::SERVICE_UNAVAILABLE; });
  EXPECT_TRUE(refused);
  gate.release.set_value();
  EXPECT_TRUE(first.get_future().get().ok);
  // The count drops right after the completion is posted.
  while (store.queue_depth() != 0) std::this_thread::yield();
  auto again = fixture.wait<ReadResult>([&](auto cb) { store.read(kId, cb); });
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.data, bytes_of("abc"));
}

// Large jobs run on their own executor: with its one thread held by a
// large write, a second large write and a read of a block last seen large
// wait there, while a small write and a small read on the file pool go
// on; all count as pending meanwhile.
TEST(BlockStoreTest, SmallJobsDoNotWaitBehindLargeOnes) {
  test::StoreFixture fixture(2);
  fixture.config().max_block_bytes = 4 * BlockStore::kLargeJobBytes;
  const std::string held_id = "0a0b0c0d0e0f0001";
  const std::string waiting_id = "0a0b0c0d0e0f0002";
  const std::string large_read_id = "0a0b0c0d0e0f0003";
  // Holds the first file of the held block's body the write opens (the
  // block's own mutex only is held then).
  const std::string body = fixture.body_path(held_id).string();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  FileOps ops = FileOps::posix();
  ops.open = [&, armed, real = ops.open](const char* path, int flags, mode_t mode) {
    const std::string opened(path);
    if (opened.rfind(body, 0) == 0 && armed->exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return real(path, flags, mode);
  };
  fixture.open(ops);
  BlockStore& store = fixture.store();
  boost::asio::thread_pool large_pool(1);
  store.run_large_jobs_on(large_pool.get_executor());
  const Bytes large(BlockStore::kLargeJobBytes + 1, 0x5a);
  // Seen large once: its next read is a large job.
  ASSERT_TRUE(fixture.wait<WriteResult>([&](auto cb) { store.write(large_read_id, large, {}, cb); }).ok);
  ASSERT_TRUE(fixture.wait<WriteResult>([&](auto cb) { store.write(kId, bytes_of("s"), {}, cb); }).ok);
  armed->store(true);
  std::promise<WriteResult> held;
  std::promise<WriteResult> waiting;
  std::promise<ReadResult> large_read;
  store.write(held_id, large, {}, [&](WriteResult r) { held.set_value(std::move(r)); });
  entered.get_future().wait();
  store.write(waiting_id, large, {}, [&](WriteResult r) { waiting.set_value(std::move(r)); });
  store.read(large_read_id, [&](ReadResult r) { large_read.set_value(std::move(r)); });
  std::promise<WriteResult> small;
  std::promise<ReadResult> small_read;
  store.write(kId, bytes_of("t"), {}, [&](WriteResult r) { small.set_value(std::move(r)); });
  store.read(kId, [&](ReadResult r) { small_read.set_value(std::move(r)); });
  // Bounded only so that a small job stuck behind the large ones fails the
  // test instead of hanging it.
  auto small_done = small.get_future();
  auto small_read_done = small_read.get_future();
  const bool small_first =
      small_done.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
      small_read_done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  auto waiting_done = waiting.get_future();
  auto large_read_done = large_read.get_future();
  const bool large_waited =
      waiting_done.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout &&
      large_read_done.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
  // A small job counts itself out just after it hands its answer on, so
  // its caller may see the answer a moment before the depth drops.
  std::uint32_t pending = 0;
  qel::test::eventually([&] { return (pending = store.queue_depth()) <= 3u; },
                        std::chrono::seconds(5));
  release.set_value();
  ASSERT_TRUE(small_first);
  EXPECT_TRUE(small_done.get().ok);
  EXPECT_TRUE(small_read_done.get().ok);
  EXPECT_TRUE(large_waited);
  EXPECT_EQ(pending, 3u);
  EXPECT_TRUE(held.get_future().get().ok);
  EXPECT_TRUE(waiting_done.get().ok);
  EXPECT_EQ(large_read_done.get().data, large);
  large_pool.join();
}

TEST(BlockStoreTest, CompletionsRunOnTheIoThread) {
  test::StoreFixture fixture;
  fixture.open();
  auto caller = std::this_thread::get_id();
  auto result = fixture.wait<WriteResult>([&](auto cb) {
    fixture.store().write(kId, bytes_of("hi"), {}, [cb, caller](WriteResult r) {
      EXPECT_NE(std::this_thread::get_id(), caller);
      cb(std::move(r));
    });
  });
  EXPECT_TRUE(result.ok);
  auto info = fixture.wait<BlockInfo>([&](auto cb) { fixture.store().get_block_info(kId, cb); });
  EXPECT_TRUE(info.ok);
  EXPECT_TRUE(info.exists);
  EXPECT_EQ(info.size_bytes, 2u);
  EXPECT_EQ(info.last_commit_id, result.commit.commit_id);
}

// A read or write given an executor completes there, not on the store's
// I/O context: the caller's strand builds the reply without a hop through
// the shared one.
TEST(BlockStoreTest, ReadAndWriteCompleteOnTheExecutorTheyAreGiven) {
  // Outlives the store's pool, whose jobs drop their copy of the strand
  // only after the completion ran.
  boost::asio::io_context own;
  test::StoreFixture fixture;
  fixture.open();
  auto strand = boost::asio::make_strand(own);
  auto guard = boost::asio::make_work_guard(own);
  std::thread own_thread([&] { own.run(); });
  // On the strand, and not on the store's context.
  auto where = [&] {
    return std::pair{strand.running_in_this_thread(),
                     fixture.io().get_executor().running_in_this_thread()};
  };
  std::promise<std::pair<bool, bool>> wrote;
  fixture.store().write(kId, bytes_of("hi"), {}, strand, [&](WriteResult r) {
    EXPECT_TRUE(r.ok);
    wrote.set_value(where());
  });
  EXPECT_EQ(wrote.get_future().get(), std::pair(true, false));
  std::promise<std::pair<bool, bool>> read;
  fixture.store().read(kId, strand, [&](ReadResult r) {
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, bytes_of("hi"));
    read.set_value(where());
  });
  EXPECT_EQ(read.get_future().get(), std::pair(true, false));
  guard.reset();
  own_thread.join();
}

// A job that throws still answers once, with the counters balanced and one
// line on standard error.
TEST(BlockStoreTest, ThrowingJobsCompleteWithAnErrorResult) {
  test::StoreFixture fixture;
  FileOps ops = FileOps::posix();
  ops.open = [real = ops.open](const char* path, int flags, mode_t mode) -> int {
    if (std::string(path).find("explode") != std::string::npos) {
      throw std::runtime_error("disk on fire");
    }
    return real(path, flags, mode);
  };
  fixture.open(ops);
  BlockStore& store = fixture.store();

  testing::internal::CaptureStderr();
  auto staged = fixture.root() / "explode";
  std::ofstream(staged) << "x";
  auto thrown = fixture.wait<WriteResult>(
      [&](auto cb) { store.write_from_file(kId, staged.string(), 0, {}, cb); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.code, ErrorCode::IO_ERROR);
  EXPECT_EQ(err, "block_store do_write_from_file exception: disk on fire\n");
  EXPECT_FALSE(fs::exists(staged));

  // Text that is not UTF-8 cannot become a JSON record: a malformed document.
  CommitOptions options;
  options.origin_node_id = "\xff\xfe";
  testing::internal::CaptureStderr();
  auto malformed = fixture.wait<WriteResult>(
      [&](auto cb) { store.write(kId, bytes_of("x"), options, cb); });
  err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(malformed.ok);
  EXPECT_EQ(malformed.code, ErrorCode::INVALID_PAYLOAD);
  EXPECT_TRUE(err.starts_with("block_store do_write exception: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  while (store.queue_depth() != 0) std::this_thread::yield();
  auto later = fixture.wait<WriteResult>([&](auto cb) { store.write(kId, bytes_of("ok"), {}, cb); });
  EXPECT_TRUE(later.ok);
}

TEST(BlockStoreTest, PriorityPoolHasItsOwnLimit) {
  test::StoreFixture fixture;
  boost::asio::thread_pool priority(1);
  auto& config = fixture.config();
  BlockStore store(fixture.io(), fixture.pool(), config, 0, nullptr, true, 0, &priority);
  // The file pool refuses everything, scrubs still go to the priority pool.
  auto scrub = fixture.wait<ScrubResult>([&](auto cb) { store.scrub(kId, cb); });
  EXPECT_EQ(scrub.code, ErrorCode::BLOCK_NOT_FOUND);
  EXPECT_EQ(store.queue_depth(), 0u);
  auto read = fixture.wait<ReadResult>([&](auto cb) { store.read(kId, cb); });
  EXPECT_EQ(read.code, ErrorCode::SERVICE_UNAVAILABLE);
  priority.join();
}

TEST(BlockStoreTest, SummaryRefusalObject) {
  EXPECT_EQ(summary_error_json("SERVICE_UNAVAILABLE"),
            (nlohmann::json{{"status", "error"}, {"error", "SERVICE_UNAVAILABLE"}}));
}

}  // namespace
}  // namespace qel::storage
