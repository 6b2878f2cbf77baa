/*
 * Exercises the queue between callers and the thread that writes JSON lines to disk. enqueue()
 * accepts or refuses a record by two limits, the number of records and their bytes, and refusals
 * are counted per stream and reported through a callback. start() launches the thread and stop()
 * drains what is queued, so most tests read the files only after stop(). Several tests never call
 * start(), which keeps the queue still and makes its limits exact. Records lost to a failing disk
 * go into the same counts as refused ones.
 */
#include "telemetry/json_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "telemetry/jsonl_files.h"
#include "tests/support/eventually.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::telemetry {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(JsonWriter, WritesQueuedRecordsInOrderAndDrainsOnStop) {
  TempDir dir;
  JsonWriter writer(dir.path() + "/telemetry", 100, 16, 2, nullptr);
  writer.start();
  // The 51 records stay below the limit of 100, so none can be refused, however slowly the thread
  // drains them.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(writer.enqueue("requests", {{"n", i}, {"ts", 1}}));
  EXPECT_TRUE(writer.enqueue("other", {{"z", 1}, {"a", "é"}}));
  writer.stop();
  writer.stop();  // second stop is harmless

  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "{\"n\":" + std::to_string(i) + ",\"ts\":1}\n";
  EXPECT_EQ(read_file(dir.path() + "/telemetry/requests.jsonl"), expected);
  EXPECT_EQ(read_file(dir.path() + "/telemetry/other.jsonl"), "{\"a\":\"é\",\"z\":1}\n");
}

TEST(JsonWriter, InvalidUtf8RecordDoesNotStopTheThread) {
  TempDir dir;
  JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
  writer.start();
  // A lone lead byte is not valid UTF-8 and a strict dump would throw on it. The second record
  // shows that the thread is still alive afterwards.
  writer.enqueue("s", {{"v", std::string("\xc3")}});
  writer.enqueue("s", {{"v", "ok"}});
  writer.stop();
  EXPECT_EQ(read_file(dir.file("s.jsonl")), "{\"v\":\"\xEF\xBF\xBD\"}\n{\"v\":\"ok\"}\n");
}

TEST(JsonWriter, FullQueueDropsAndReportsEveryHundredth) {
  std::vector<std::uint64_t> reports;
  // A limit of 0 refuses each record. The callback receives the running total at each full
  // hundred, so 250 refusals give 100 and 200 and the last 50 go unreported.
  JsonWriter writer("/nonexistent", 0, 16, 2, [&](std::uint64_t n) { reports.push_back(n); });
  for (int i = 0; i < 250; ++i) EXPECT_FALSE(writer.enqueue("s", {{"i", i}}));
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{100, 200}));
  EXPECT_EQ(writer.dropped(), 250u);
  EXPECT_TRUE(writer.has_dropped());
  EXPECT_EQ(writer.dropped_by_stream(), (std::map<std::string, std::uint64_t>{{"s", 250}}));
}

TEST(JsonWriter, QueueLimitCountsItemsNotYetWritten) {
  // The writer is never started, so nothing leaves the queue and the fourth record must be
  // refused.
  JsonWriter writer("/nonexistent", 3, 16, 2, nullptr);
  EXPECT_EQ(writer.queue_limit(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(writer.enqueue("s", {}));
  EXPECT_FALSE(writer.has_dropped());
  EXPECT_FALSE(writer.enqueue("s", {}));
  EXPECT_EQ(writer.dropped(), 1u);
}

// A record of `bytes` as record_bytes() counts them under stream "s".
nlohmann::json record_of(std::uint64_t bytes) {
  // The extra 1 is the length of the stream name "s", which the queue counts too. An empty "v"
  // record costs 9, so record_of(100) carries 90 letters. A size below that overhead of 10 would
  // wrap the unsigned subtraction.
  const std::uint64_t overhead = 1 + record_bytes({{"v", ""}});
  return {{"v", std::string(bytes - overhead, 'x')}};
}

TEST(JsonWriter, RecordBytesFollowTheCompactLine) {
  const nlohmann::json record = {{"id", "abc"}, {"n", 12}, {"a", {1, "é"}}};
  // A key costs its length plus 4 for quotes, colon and comma; a string its bytes plus 2 quotes; a
  // number a flat 8, whatever its digits. In the array each element adds a comma: 8 + 1 for the
  // number, 4 + 1 for the two-byte "é". The leading 2 is for the outer braces.
  EXPECT_EQ(record_bytes(record), 2 + (2 + 4 + 5) + (1 + 4 + 8) + (1 + 4 + 2 + 9 + 5));
  EXPECT_EQ(record_bytes(record_of(5000)) + 1, 5000u);
}

TEST(JsonWriter, QueueIsBoundedInBytesAsWellAsRecords) {
  std::vector<std::uint64_t> reports;
  JsonWriter writer("/nonexistent", 4, 16, 2, [&](std::uint64_t n) { reports.push_back(n); });
  const std::uint64_t bound = 4 * JsonWriter::kQueueBytesPerRecord;
  EXPECT_EQ(writer.queue_byte_limit(), bound);
  // Larger than the whole bound: refused into an empty queue, every time.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(writer.enqueue("s", record_of(bound + 1)));
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{100}));
  // Leaves exactly 100 bytes free. Only two of the four record places are used at the end, so the
  // refusals below come from the byte limit alone.
  EXPECT_TRUE(writer.enqueue("s", record_of(bound - 100)));
  // The rest of the share: one byte more is refused, exactly its room is not.
  EXPECT_FALSE(writer.enqueue("s", record_of(101)));
  EXPECT_TRUE(writer.enqueue("s", record_of(100)));
  EXPECT_FALSE(writer.enqueue("s", {}));
  // 100 oversized records, the one that was a byte too large, and the empty one.
  EXPECT_EQ(writer.dropped(), 102u);
}

TEST(JsonWriter, WrittenRecordsGiveTheirBytesBack) {
  TempDir dir;
  JsonWriter writer(dir.path(), 2, 16, 2, nullptr);
  writer.start();
  // Two such records exceed the limit together, so each enqueue() in the loop can succeed only
  // after the previous record has returned its bytes.
  const auto half = writer.queue_byte_limit() / 2 + 1;  // two never fit at once
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(writer.enqueue("s", record_of(half))) << i;
    expected += to_line(record_of(half)) + "\n";
    ASSERT_TRUE(test::eventually([&] { return read_file(dir.file("s.jsonl")) == expected; }));
    // Seeing the line in the file is not enough: the bytes may be given back a moment later, and
    // the next enqueue() would then be refused.
    ASSERT_TRUE(test::eventually([&] { return writer.queued_bytes() == 0; })) << i;
  }
  writer.stop();
  EXPECT_FALSE(writer.has_dropped());
}

TEST(JsonWriter, NegativeSettingsAreRefused) {
  // Zero is a valid queue limit, as the tests above use it; only negative values throw. The second
  // call has the negative value in the number of rotated files.
  EXPECT_THROW(JsonWriter("/tmp", -1, 16, 2, nullptr), std::invalid_argument);
  EXPECT_THROW(JsonWriter("/tmp", 10, 16, -1, nullptr), std::invalid_argument);
}

TEST(JsonWriter, StartThrowsWhenDirectoryCannotBeCreated) {
  TempDir dir;
  // A plain file stands where a parent directory is needed. The constructor accepts the path, and
  // the error appears only in start().
  testing::write_file(dir.file("plain"), "x");
  JsonWriter writer(dir.file("plain") + "/sub", 10, 16, 2, nullptr);
  EXPECT_THROW(writer.start(), std::filesystem::filesystem_error);
}

TEST(JsonWriter, ZeroSizeLimitPutsEveryRecordInAFreshFile) {
  TempDir dir;
  // With a size limit of 0 any existing file is already at its limit, so each record first pushes
  // the older ones along: the newest is in the live file, the oldest in ".2".
  JsonWriter writer(dir.path(), 10, 0, 3, nullptr);
  writer.start();
  for (int i = 1; i <= 3; ++i) writer.enqueue("s", {{"i", i}});
  writer.stop();
  EXPECT_EQ(read_file(dir.file("s.jsonl")), "{\"i\":3}\n");
  EXPECT_EQ(read_file(dir.file("s.jsonl.1")), "{\"i\":2}\n");
  EXPECT_EQ(read_file(dir.file("s.jsonl.2")), "{\"i\":1}\n");
}

TEST(JsonWriter, PruneCommandRewritesStreamsAndCreatesNoFile) {
  TempDir dir;
  JsonWriter writer(dir.path(), 100, 16, 2, nullptr);
  writer.start();
  writer.enqueue("s", {{"ts", 5}});
  writer.enqueue("s", {{"ts", 50}});
  writer.enqueue("_prune", {{"cutoff_ts", 0}});
  writer.enqueue("_prune", {{"cutoff_ts", -3}});
  writer.enqueue("_prune", nlohmann::json::object());
  writer.enqueue("s", {{"ts", 6}});
  // A cutoff past 2038 must not wrap into a negative 32-bit value.
  writer.enqueue("t", {{"ts", 4102444800}});
  // As a 32-bit value this cutoff would become negative and the record in "t", one second older,
  // would stay. Taken in full it lies above all the times written here, so both streams end up
  // empty but still exist.
  writer.enqueue("_prune", {{"cutoff_ts", 4102444801}});
  writer.stop();
  EXPECT_EQ(read_file(dir.file("s.jsonl")), "");
  EXPECT_EQ(read_file(dir.file("t.jsonl")), "");
  EXPECT_FALSE(testing::exists(dir.file("_prune.jsonl")));
}

TEST(JsonWriter, PruneBetweenRecordsKeepsRecent) {
  TempDir dir;
  JsonWriter writer(dir.path(), 100, 16, 2, nullptr);
  writer.start();
  writer.enqueue("s", {{"ts", 5}});
  writer.enqueue("s", {{"ts", 50}});
  // The command takes its place in the queue like a record. It removes ts 5, but the ts 6 queued
  // after it is written later and stays, although it is older than the cutoff.
  writer.enqueue("_prune", {{"cutoff_ts", 10}});
  writer.enqueue("s", {{"ts", 6}});
  writer.stop();
  EXPECT_EQ(read_file(dir.file("s.jsonl")), "{\"ts\":50}\n{\"ts\":6}\n");
}

// A disk that refuses every write while `full` is set.
struct FullDisk {
  // Atomic because the test clears it while the writer's thread reads it inside the write
  // function.
  std::atomic<bool> full{true};
  StreamFileOps ops() {
    return {[this](int fd, const void* data, std::size_t size) -> ssize_t {
      if (full.load()) {
        // The errno value has to be set as write(2) would, because the reported message takes its
        // text from it.
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, data, size);
    }};
  }
};

// Records lost to the disk are counted per stream with those the queue
// refused, and said on stderr under one cap per kind of failure.
TEST(JsonWriter, RecordsTheDiskLostAreCountedPerStreamAndSaidUnderACap) {
  TempDir dir;
  FullDisk disk;
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // The sink can be called from the writer's thread, so the vector is guarded by a mutex here and
  // in the checks below.
  CappedLines capped({std::chrono::steady_clock::now, [&](std::string_view line) {
                        std::lock_guard lock(lines_mutex);
                        lines.emplace_back(line);
                      }});
  JsonWriter writer(dir.path(), 1000, 16, 2, nullptr, {disk.ops(), &capped});
  writer.start();
  for (int i = 0; i < 30; ++i) {
    writer.enqueue("requests", {{"i", i}});
    if (i % 2 == 0) writer.enqueue("health", {{"i", i}});
  }
  // 30 requests plus 15 health records, the even values of i. The disk may recover only after all
  // of them are lost, or some would reach the file and break the counts.
  ASSERT_TRUE(test::eventually([&] { return writer.dropped() == 45; }));
  EXPECT_EQ(writer.dropped_by_stream(),
            (std::map<std::string, std::uint64_t>{{"health", 15}, {"requests", 30}}));
  disk.full = false;
  writer.enqueue("requests", {{"i", 30}});
  writer.stop();
  EXPECT_EQ(read_file(dir.file("requests.jsonl")), "{\"i\":30}\n");
  EXPECT_EQ(writer.dropped(), 45u);
  std::lock_guard lock(lines_mutex);
  ASSERT_FALSE(lines.empty());
  // The cap is per second, so the bound of two caps leaves room for a run that crosses from one
  // second into the next.
  EXPECT_LE(lines.size(), 2 * CappedLines::kLinesPerSecond);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "json_writer: write \".*\\.jsonl\": No space left on device "
                            "\\([0-9]+ records lost\\)"));
}

// What stop() still writes is counted the same when the disk loses it.
TEST(JsonWriter, RecordsLostWhileStoppingAreCounted) {
  TempDir dir;
  FullDisk disk;
  CappedLines capped({std::chrono::steady_clock::now, [](std::string_view) {}});
  JsonWriter writer(dir.path(), 1000, 16, 2, nullptr, {disk.ops(), &capped});
  writer.start();
  for (int i = 0; i < 20; ++i) writer.enqueue("requests", {{"i", i}});
  writer.stop();
  EXPECT_EQ(writer.dropped_by_stream(), (std::map<std::string, std::uint64_t>{{"requests", 20}}));
  // Lost records give their bytes back as written ones do; otherwise a failing disk would fill the
  // queue for good.
  EXPECT_EQ(writer.queued_bytes(), 0u);
}

}  // namespace
}  // namespace qel::telemetry
