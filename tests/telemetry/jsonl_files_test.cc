/*
 * Tests the file side of the JSON lines streams: rotation, pruning by age, the time of a record,
 * and the appending done by StreamFiles. Rotation and pruning are checked by tables that set up
 * files, make one call and compare what is left. StreamFiles collects lines in memory until
 * flush() or close_all(), rotates by size, and reports lines it could not write through a
 * callback. Its write function can be replaced, which lets the tests imitate short writes and a
 * full disk. The rule behind the failure tests is that a file keeps only whole lines.
 */
#include "telemetry/jsonl_files.h"
#include "telemetry/stream_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <ostream>

#include "tests/telemetry/temp_dir.h"

namespace qel::telemetry {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Files = std::map<std::string, std::string>;  // suffix after "s.jsonl" → content

// Both maps are keyed by the suffix after "s.jsonl", so "" is the live file and ".1" the newest
// rotated one.
struct RotationCase {
  const char* name;
  Files before;
  std::uint64_t max_bytes;
  std::uint32_t rotate_count;
  Files after;  // every file of the stream afterwards

  friend void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }
};

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, RenamesAsExpected) {
  TempDir dir;
  const std::string live = dir.file("s.jsonl");
  for (const auto& [suffix, content] : GetParam().before) write_file(live + suffix, content);
  rotate_if_needed(live, GetParam().max_bytes, GetParam().rotate_count);
  Files after;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // Cuts off the 7 characters of "s.jsonl". Listing the whole directory means that an unexpected
    // extra file fails the comparison too.
    after[entry.path().filename().string().substr(7)] = read_file(entry.path().string());
  }
  EXPECT_EQ(after, GetParam().after);
}

// A file rotates once its size reaches the limit, so 4 bytes at a limit of 4 do and 3 do not. The
// older files move up first, and whatever would pass the count is lost: with a count of 2 the old
// ".2" goes. With a count of 0 the live file is simply removed and an existing ".1" is left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Rotation,
    ::testing::Values(
        RotationCase{"MissingFile", {}, 0, 2, {}},
        RotationCase{"BelowLimit", {{"", "abc"}}, 4, 2, {{"", "abc"}}},
        RotationCase{"CountZeroStartsAnew", {{"", "abcdef"}, {".1", "other"}}, 1, 0,
                     {{".1", "other"}}},
        RotationCase{"CountZeroBelowLimitKeeps", {{"", "abc"}}, 4, 0, {{"", "abc"}}},
        RotationCase{"AtLimitShifts", {{"", "abcd"}, {".1", "old"}}, 4, 2,
                     {{".1", "abcd"}, {".2", "old"}}},
        RotationCase{"OldestIsLost", {{"", "new"}, {".1", "mid"}, {".2", "old"}}, 3, 2,
                     {{".1", "new"}, {".2", "mid"}}},
        RotationCase{"ZeroLimitRotatesEmptyFile", {{"", ""}}, 0, 1, {{".1", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrunableName, Table) {
  // Only ".jsonl", alone or followed by a dot and nothing but digits, is pruned. This keeps
  // backups and the pruner's own temporary files out.
  const std::pair<const char*, bool> cases[] = {
      {"requests.jsonl", true},      {"requests.jsonl.1", true},
      {"requests.jsonl.17", true},   {"requests.jsonl.", false},
      {"requests.jsonl.bak", false}, {"requests.jsonl.1a", false},
      {"requests.json", false},      {"requests.jsonl.prune.tmp", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_prunable_name(name), want) << name;
}

TEST(RecordTime, Table) {
  // "ts" goes first, then the other fields; a value that is zero or not a number counts as absent,
  // so {"ts":0,"timestamp":50} gives 50. Fractions are cut off. Milliseconds are limited to the
  // 64-bit range before the division by 1000, which is why the last case gives INT64_MIN / 1000.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"ts":100})", 100},
      {R"({"ts":100.9})", 100},
      {R"({"ts":0,"timestamp":50})", 50},
      {R"({"ts":"x","ts_ms":123456})", 123},
      {R"({"ts_ms":1999.9})", 1},
      {R"({"timestamp":7,"ts":8})", 8},
      {R"({"other":1})", 0},
      {R"({"ts":true})", 0},
      // Times beyond 64 bits are held at the range's ends.
      {R"({"ts":1e300})", INT64_MAX},
      {R"({"ts":18446744073709551615})", INT64_MAX},
      {R"({"ts_ms":-1e300})", INT64_MIN / 1000},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(record_time(nlohmann::json::parse(text)), want) << text;
  }
}

struct PruneCase {
  const char* name;
  const char* file;
  std::string content;
  std::int64_t cutoff;
  std::optional<std::string> after;  // nullopt: file deleted

  friend void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }
};

class Prune : public ::testing::TestWithParam<PruneCase> {};

TEST_P(Prune, RewritesFile) {
  TempDir dir;
  const std::string path = dir.file(GetParam().file);
  write_file(path, GetParam().content);
  prune_directory(dir.path(), GetParam().cutoff);
  if (GetParam().after) {
    EXPECT_EQ(read_file(path), *GetParam().after);
  } else {
    EXPECT_FALSE(testing::exists(path));
  }
  // Holds for each row, whether the file was rewritten, deleted or left alone.
  EXPECT_FALSE(testing::exists(path + ".prune.tmp"));
}

// A record exactly at the cutoff stays. An object without a time counts as time 0 and goes, while
// lines that are not objects stay, since nothing dates them. A rewritten file ends in a newline
// even if the original did not. Without a record to remove the file is not rewritten, so its empty
// lines survive. An emptied live file remains with no content, an emptied rotated one is deleted.
// 9999 ms counts as second 9, below the cutoff of 10.
INSTANTIATE_TEST_SUITE_P(
    Table, Prune,
    ::testing::Values(
        PruneCase{"KeepsCutoffAndLater", "a.jsonl", "{\"ts\":9}\n{\"ts\":10}\n{\"ts\":11}\n", 10,
                  "{\"ts\":10}\n{\"ts\":11}\n"},
        PruneCase{"KeepsOriginalText", "a.jsonl", "{\"ts\":1}\n{ \"ts\" : 20 }\n", 10,
                  "{ \"ts\" : 20 }\n"},
        PruneCase{"NonObjectsSurvive", "a.jsonl", "[1]\nnot json\n{\"ts\":1}\n42", 10,
                  "[1]\nnot json\n42\n"},
        PruneCase{"UndatedObjectRemoved", "a.jsonl", "{\"x\":1}\n{\"ts\":20}\n", 10,
                  "{\"ts\":20}\n"},
        PruneCase{"LastLineWithoutNewline", "a.jsonl", "{\"ts\":1}\n{\"ts\":20}", 10,
                  "{\"ts\":20}\n"},
        PruneCase{"OnlyEmptyLinesUnchanged", "a.jsonl", "{\"ts\":20}\n\n\n", 10,
                  "{\"ts\":20}\n\n\n"},
        PruneCase{"LiveFileEmptiedStays", "a.jsonl", "{\"ts\":1}\n", 10, ""},
        PruneCase{"RotatedFileEmptiedDeleted", "a.jsonl.7", "{\"ts\":1}\n", 10, std::nullopt},
        PruneCase{"BackupSuffixUntouched", "a.jsonl.bak", "{\"ts\":1}\n", 10, "{\"ts\":1}\n"},
        PruneCase{"LoneDotUntouched", "a.jsonl.", "{\"ts\":1}\n", 10, "{\"ts\":1}\n"},
        PruneCase{"DatedByTsMs", "a.jsonl", "{\"ts_ms\":9999}\n{\"ts_ms\":10000}\n", 10,
                  "{\"ts_ms\":10000}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Prune, TemporaryFileIsNotWorldReadable) {
  TempDir dir;
  // A rewritten file is the renamed temporary file, so it shows its mode,
  // also when a world-readable temporary file was left behind.
  write_file(dir.file("a.jsonl"), "{\"ts\":1}\n{\"ts\":20}\n");
  write_file(dir.file("a.jsonl.prune.tmp"), "leftover");
  // A mode given when opening applies only to a newly created file, so reusing this leftover as it
  // is would carry its open permissions into the result.
  std::filesystem::permissions(dir.file("a.jsonl.prune.tmp"), std::filesystem::perms::all);
  // The original is opened up as well, so the check also fails if its mode were copied to the new
  // file.
  std::filesystem::permissions(dir.file("a.jsonl"), std::filesystem::perms::all);
  prune_file(dir.file("a.jsonl"), 10);
  const auto perms = std::filesystem::status(dir.file("a.jsonl")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
  EXPECT_EQ(perms & std::filesystem::perms::group_write, std::filesystem::perms::none);
}

TEST(StreamFiles, CreatesFilesOwnerAndGroupOnlyAndAppends) {
  TempDir dir;
  StreamFiles files(1024, 2);
  files.append(dir.file("x.jsonl"), "a\n");
  files.append(dir.file("x.jsonl"), "b\n");
  // Closing writes the waiting lines, and a later append() opens the file again and continues at
  // its end.
  files.close_all();
  files.append(dir.file("x.jsonl"), "c\n");
  files.close_all();
  EXPECT_EQ(read_file(dir.file("x.jsonl")), "a\nb\nc\n");
  const auto perms = std::filesystem::status(dir.file("x.jsonl")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
}

// Lines wait for flush(), which writes every stream's lines in order.
TEST(StreamFiles, LinesReachTheirFilesOnFlush) {
  TempDir dir;
  StreamFiles files(1024, 2);
  files.append(dir.file("x.jsonl"), "a\n");
  files.append(dir.file("y.jsonl"), "1\n");
  files.append(dir.file("x.jsonl"), "b\n");
  EXPECT_EQ(read_file(dir.file("x.jsonl")), "");
  files.flush();
  EXPECT_EQ(read_file(dir.file("x.jsonl")), "a\nb\n");
  EXPECT_EQ(read_file(dir.file("y.jsonl")), "1\n");
  files.append(dir.file("x.jsonl"), "c\n");
  files.flush();
  EXPECT_EQ(read_file(dir.file("x.jsonl")), "a\nb\nc\n");
}

// An open file rotates exactly as a reopened one would: before the append
// that follows the one reaching the limit.
TEST(StreamFiles, OpenFileRotatesOnceItReachesTheLimit) {
  TempDir dir;
  write_file(dir.file("s.jsonl"), "1\n");
  StreamFiles files(4, 2);
  // The 2 bytes already in the file count towards the limit. So do lines that have not been
  // flushed, as there is no flush between these appends: "x" and "y" make 4 bytes again, and "z"
  // starts a third file.
  files.append(dir.file("s.jsonl"), "3\n");  // 4 bytes now: at the limit
  files.append(dir.file("s.jsonl"), "x\n");  // rotates first
  files.append(dir.file("s.jsonl"), "y\n");
  files.append(dir.file("s.jsonl"), "z\n");  // rotates again
  files.close_all();
  EXPECT_EQ(read_file(dir.file("s.jsonl")), "z\n");
  EXPECT_EQ(read_file(dir.file("s.jsonl.1")), "x\ny\n");
  EXPECT_EQ(read_file(dir.file("s.jsonl.2")), "1\n3\n");
}

struct Loss {
  std::string path;
  std::uint64_t lines;
  std::string failure;
  // Lets the tests compare whole vectors of losses, which checks number, order and content at
  // once.
  bool operator==(const Loss&) const = default;
};

// Records what StreamFiles reports lost.
struct LossLog {
  std::vector<Loss> losses;
  // The callback keeps a pointer to this log, so the log must outlive the StreamFiles that uses
  // it; the tests declare it first.
  StreamFiles::LossCallback callback() {
    return [this](const std::string& path, std::uint64_t lines, const std::string& failure) {
      losses.push_back({path, lines, failure});
    };
  }
};

// A failed open loses the batch's lines for that file, said once, and is
// tried again with the next batch.
TEST(StreamFiles, OpenFailureLosesTheBatchSaidOnceThenRetries) {
  TempDir dir;
  LossLog log;
  StreamFiles files(1024, 2, log.callback());
  // The directory "later" does not exist yet, so opening fails. Both lines are reported in a
  // single loss, and they are not kept for the next batch.
  const std::string path = dir.file("later/x.jsonl");
  files.append(path, "a\n");
  files.append(path, "b\n");
  files.flush();
  EXPECT_EQ(log.losses,
            (std::vector<Loss>{{path, 2, "open \"" + path + "\": No such file or directory"}}));
  std::filesystem::create_directory(dir.file("later"));
  files.append(path, "c\n");
  files.close_all();
  EXPECT_EQ(read_file(path), "c\n");
  EXPECT_EQ(log.losses.size(), 1u);
}

// With no rotated files kept a stream starts anew at its size: the file
// never holds more than the limit plus one line.
TEST(StreamFiles, NoRotatedFilesKeepsTheFileWithinItsSize) {
  TempDir dir;
  const std::string path = dir.file("s.jsonl");
  // Lines of 4 bytes bring the file to 4, 8 and 12. At 12 the limit of 10 is passed, and the next
  // line starts the file anew.
  StreamFiles files(10, 0);
  for (int i = 0; i < 40; ++i) {
    files.append(path, "abc\n");
    // Closing now and then makes the size come from the reopened file as well as from the running
    // count; the bound has to hold both ways.
    if (i % 3 == 0) files.close_all();
    files.flush();
    EXPECT_LE(read_file(path).size(), 10u + 4u) << i;
  }
  files.close_all();
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

// A disk that takes `room` more bytes, then refuses with ENOSPC until given
// more; each call takes at most `per_call` bytes (short writes).
struct TightDisk {
  std::size_t room = 0;
  std::size_t per_call = SIZE_MAX;

  StreamFileOps ops() {
    return {[this](int fd, const void* data, std::size_t size) -> ssize_t {
      // Takes the smallest of what is asked, what is left and what one call allows, so a write can
      // end in the middle of a line before the next one fails.
      const std::size_t take = std::min({size, room, per_call});
      if (take == 0) {
        errno = ENOSPC;
        return -1;
      }
      const ssize_t n = ::write(fd, data, take);
      // Reduces the room by what was really written, not by what was asked for.
      if (n > 0) room -= static_cast<std::size_t>(n);
      return n;
    }};
  }
};

// Fails the batch's write at every byte: what the file keeps is the lines
// that fit whole, the rest is reported lost, and once there is room again
// the next batch follows on lines of its own.
TEST(StreamFiles, FullDiskLeavesOnlyWholeLinesAtEveryCut) {
  const std::vector<std::string> batch = {"{\"n\":1}\n", "{\"n\":22}\n", "{\"n\":333}\n"};
  std::string all;
  for (const auto& line : batch) all += line;
  // The lines have 8, 9 and 10 bytes, 27 in all. The loop stops at 26, so at least one byte never
  // fits and each round has exactly one loss to report.
  for (std::size_t room = 0; room < all.size(); ++room) {
    TempDir dir;
    const std::string path = dir.file("s.jsonl");
    write_file(path, "{\"old\":0}\n");
    // At most 4 bytes a call, so the failure usually comes after several partial writes, and the
    // file must be cut back over all that belong to the broken line.
    TightDisk disk{room, 4};
    LossLog log;
    StreamFiles files(1 << 20, 2, log.callback(), disk.ops());
    for (const auto& line : batch) files.append(path, line);
    files.flush();
    std::string kept = "{\"old\":0}\n";
    std::uint64_t whole = 0;
    // Works out the expected result: with room for 12 bytes the first line fits, the second would
    // need 17, so one line is kept and two are lost. The 4 bytes of the second line that did get
    // written must be gone again.
    for (std::size_t used = 0; whole < batch.size() && used + batch[whole].size() <= room;
         ++whole) {
      used += batch[whole].size();
      kept += batch[whole];
    }
    EXPECT_EQ(read_file(path), kept) << "room " << room;
    ASSERT_EQ(log.losses.size(), 1u) << "room " << room;
    EXPECT_EQ(log.losses[0].lines, batch.size() - whole) << "room " << room;
    EXPECT_EQ(log.losses[0].failure, "write \"" + path + "\": No space left on device");

    disk.room = SIZE_MAX;
    files.append(path, "{\"n\":4}\n");
    files.close_all();
    // The lost lines do not come back once there is room. Only the new record follows, directly
    // after the last whole line.
    EXPECT_EQ(read_file(path), kept + "{\"n\":4}\n") << "room " << room;
  }
}

TEST(StreamFiles, ShortWritesAreFinished) {
  TempDir dir;
  // Three bytes a call for 16 bytes means at least six calls; a short write is to be continued and
  // not treated as a loss.
  TightDisk disk{SIZE_MAX, 3};
  LossLog log;
  StreamFiles files(1 << 20, 2, log.callback(), disk.ops());
  files.append(dir.file("s.jsonl"), "{\"a\":1}\n");
  files.append(dir.file("s.jsonl"), "{\"b\":2}\n");
  files.close_all();
  EXPECT_EQ(read_file(dir.file("s.jsonl")), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_TRUE(log.losses.empty());
}

// A file another run left ending inside a line gets the next record on a
// line of its own.
TEST(StreamFiles, FileEndingInsideALineGetsAFreshLine) {
  TempDir dir;
  // The content ends without a newline. The fragment is not repaired or removed: a newline closes
  // it, so that it spoils one line and not the record after it.
  write_file(dir.file("s.jsonl"), "{\"a\":1}\n{\"cut");
  StreamFiles files(1 << 20, 2);
  files.append(dir.file("s.jsonl"), "{\"b\":2}\n");
  files.close_all();
  EXPECT_EQ(read_file(dir.file("s.jsonl")), "{\"a\":1}\n{\"cut\n{\"b\":2}\n");
}

TEST(ToLine, SortedCompactUnescapedAndNeverThrows) {
  nlohmann::json record = {{"b", 1}, {"a", "привет"}};
  EXPECT_EQ(to_line(record), "{\"a\":\"привет\",\"b\":1}");
  // The byte 0xFF never occurs in UTF-8. It is replaced by U+FFFD where a strict dump would throw.
  nlohmann::json bad = {{"s", std::string("ab\xff")}};
  EXPECT_EQ(to_line(bad), "{\"s\":\"ab\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace qel::telemetry
