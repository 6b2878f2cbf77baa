/*
 * Drives the Merkle cache runner one pass at a time, with a fake rebuild and fake clocks, and
 * checks what it leaves on disk and on standard error. A test puts down a dirty marker, sets the
 * fixture's fields, calls pass() and then reads the status file, the marker and the captured text.
 * The hooks read and change those same fields, so a test can fail a rebuild, make it take time or
 * switch the writer off in the middle. The last test calls the marker functions directly, without
 * a runner.
 */
#include "telemetry/merkle_cache_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "telemetry/merkle_cache_files.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;
using qel::telemetry::testing::read_file;
using qel::telemetry::testing::TempDir;
using qel::telemetry::testing::write_file;

// A runner whose clocks and rebuild the test drives.
class MerkleRunnerTest : public ::testing::Test {
 protected:
  MerkleRunnerTest() {
    MerkleCacheHooks hooks;
    hooks.enabled = [this] { return enabled; };
    hooks.before_pass = [this] { ++passes_begun; };
    hooks.rebuild = [this](const std::string&, const std::string&,
                           const MerkleRebuildOptions& options) {
      // The steps run in the order of a real rebuild: time passes, something may happen meanwhile,
      // and only then is the stop asked for. A test that clears enabled in during_rebuild
      // therefore sees it in stop_seen.
      ++rebuilds;
      // Moving the steady clock here is what gives the run its duration; the Unix clock stays
      // fixed, so timestamps can be compared exactly.
      steady += std::chrono::milliseconds(rebuild_ms);
      if (during_rebuild) during_rebuild();
      stop_seen = options.stop_requested && options.stop_requested();
      if (throw_message) throw std::runtime_error(throw_message);
      return rebuild_ok;
    };
    hooks.steady_now = [this] { return steady; };
    hooks.unix_now = [] { return std::int64_t{1700000000}; };
    runner = std::make_unique<MerkleCacheRunner>(dir.path() + "/blocks", data(), hooks);
  }

  std::string data() const { return dir.path() + "/data"; }
  std::string marker() const { return merkle_cache_dirty_path(data()); }
  nlohmann::json status() { return nlohmann::json::parse(read_file(data() + "/cache/merkle_status.json")); }
  // Lists the whole cache directory, so a leftover claimed marker or temporary file fails the
  // comparison. Sorted because directory order is unspecified.
  std::vector<std::string> cache_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data() + "/cache")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // True means that a run took place, not that it succeeded: failed, stopped and throwing rebuilds
  // give true as well.
  bool pass() {
    ::testing::internal::CaptureStderr();
    const bool ran = runner->run_pass();
    err = ::testing::internal::GetCapturedStderr();
    return ran;
  }

  TempDir dir;
  bool enabled = true;
  bool rebuild_ok = true;
  int rebuild_ms = 0;
  const char* throw_message = nullptr;
  std::function<void()> during_rebuild;
  int rebuilds = 0;
  bool stop_seen = false;
  int passes_begun = 0;
  MerkleTrigger::Clock::time_point steady{std::chrono::hours(1)};
  std::string err;
  // Declared last and so destroyed first, while the fields its hooks use through this still exist.
  std::unique_ptr<MerkleCacheRunner> runner;
};

TEST_F(MerkleRunnerTest, NotActiveWriterNeverRunsNorTouchesTheMarker) {
  enabled = false;
  write_file(marker(), "");
  EXPECT_FALSE(pass());
  EXPECT_EQ(rebuilds, 0);
  EXPECT_EQ(passes_begun, 1);  // the per-pass work runs on a standby too
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"merkle_cache.dirty"}));
}

TEST_F(MerkleRunnerTest, ActivationRunWritesStatusAndConsumesTheMarker) {
  write_file(marker(), "");
  EXPECT_TRUE(pass());
  EXPECT_EQ(err, "merkle_cache: обновлён: activation\n");
  // Compared as bytes, so key order and spacing count too. The next run is 1700000000 + 300, one
  // period later.
  EXPECT_EQ(read_file(data() + "/cache/merkle_status.json"),
            "{\"duration_ms\":0,\"last_result\":\"обновлён: activation\",\"last_run_ts\":1700000000,"
            "\"next_run_ts\":1700000300,\"period_sec\":300,\"status\":\"ok\"}");
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"merkle_status.json"}));
  const auto perms = fs::status(data() + "/cache/merkle_status.json").permissions();
  EXPECT_EQ(perms & fs::perms::others_all, fs::perms::none);
  // The steady clock has not moved and the marker is gone, so there is no reason to run, yet
  // before_pass is still called.
  EXPECT_FALSE(pass());  // nothing due now
  EXPECT_EQ(passes_begun, 2);
}

TEST_F(MerkleRunnerTest, MarkerAfterActivationGivesInvalidationWithDuration) {
  // The first pass runs without a marker, as activation. This uses that up, so the next run can
  // only come from the marker, with no wait for the period.
  EXPECT_TRUE(pass());
  write_file(marker(), "");
  rebuild_ms = 7;
  EXPECT_TRUE(pass());
  // The duration is added to the status text only when it is not zero; the activation test, at 0
  // ms, has none.
  EXPECT_EQ(status()["last_result"], "обновлён: invalidation (7 ms)");
  EXPECT_EQ(status()["duration_ms"], 7);
  EXPECT_EQ(err, "merkle_cache: обновлён: invalidation\n");  // never with the duration
  EXPECT_FALSE(merkle_cache_is_dirty(data()));
}

TEST_F(MerkleRunnerTest, FailedRunRestoresTheMarker) {
  write_file(marker(), "please");
  rebuild_ok = false;
  EXPECT_TRUE(pass());
  EXPECT_EQ(err, "");
  EXPECT_EQ(status()["status"], "error");
  EXPECT_EQ(status()["last_result"], "ошибка пересчёта");
  // A failure is retried after 15 seconds instead of the 300-second period: 1700000000 + 15.
  EXPECT_EQ(status()["next_run_ts"], 1700000015);
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"merkle_cache.dirty", "merkle_status.json"}));
  // The old content shows that the claimed file itself came back, not a fresh marker.
  EXPECT_EQ(read_file(marker()), "please");

  // The marker is back, but it does not shorten the wait after a failure.
  EXPECT_FALSE(pass());  // retry delay
  steady += std::chrono::seconds(15);
  rebuild_ok = true;
  EXPECT_TRUE(pass());
  EXPECT_EQ(status()["last_result"], "обновлён: invalidation");
}

TEST_F(MerkleRunnerTest, MarkerRecreatedDuringAFailedRunReplacesTheClaimedOne) {
  write_file(marker(), "old");
  rebuild_ok = false;
  during_rebuild = [this] { write_file(marker(), "new"); };
  EXPECT_TRUE(pass());
  // Just one marker is left: the claimed file is dropped, so the newer request is not overwritten
  // by the older one.
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"merkle_cache.dirty", "merkle_status.json"}));
  EXPECT_EQ(read_file(marker()), "new");
}

// The writer lock given up mid-pass: the rebuild is told to stop (it then
// keeps the old roots file), the claim goes back and no status is written.
TEST_F(MerkleRunnerTest, LockGivenUpDuringARunStopsItAndWritesNoStatus) {
  write_file(marker(), "please");
  rebuild_ok = false;  // what the real rebuild answers once told to stop
  during_rebuild = [this] { enabled = false; };
  EXPECT_TRUE(pass());
  EXPECT_TRUE(stop_seen);
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"merkle_cache.dirty"}));
  EXPECT_EQ(read_file(marker()), "please");
}

TEST_F(MerkleRunnerTest, ExceptionIsReportedAndRetried) {
  throw_message = "listing failed";
  EXPECT_TRUE(pass());
  // The exception's text goes both to standard error and to the status, unlike a rebuild that
  // returns false, which prints nothing here.
  EXPECT_EQ(err, "merkle_cache: listing failed\n");
  EXPECT_EQ(status()["status"], "error");
  EXPECT_EQ(status()["last_result"], "listing failed");
}

TEST_F(MerkleRunnerTest, RunStopsWhenAsked) {
  int asked = 0;
  ::testing::internal::CaptureStderr();
  // The first question is answered no and later ones yes, so the loop gets through one pass and
  // then ends.
  runner->run([&asked] { return ++asked > 1; });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rebuilds, 1);
}

TEST(MerkleCacheFiles, DirtyOnlyForARegularFile) {
  TempDir dir;
  EXPECT_FALSE(merkle_cache_is_dirty(dir.path()));
  EXPECT_EQ(merkle_cache_claim_dirty(dir.path()), "");
  // A directory with the marker's name does not count as a marker.
  fs::create_directories(merkle_cache_dirty_path(dir.path()));
  EXPECT_FALSE(merkle_cache_is_dirty(dir.path()));
  fs::remove(merkle_cache_dirty_path(dir.path()));
  write_file(merkle_cache_dirty_path(dir.path()), "");
  EXPECT_TRUE(merkle_cache_is_dirty(dir.path()));
  const std::string claimed = merkle_cache_claim_dirty(dir.path());
  // Finding the text at position 0 is a prefix test: the claimed name holds the process id and
  // then a further part that is not fixed here.
  EXPECT_EQ(claimed.rfind(merkle_cache_dirty_path(dir.path()) + ".processing." +
                              std::to_string(::getpid()) + ".",
                          0),
            0u);
  EXPECT_FALSE(merkle_cache_is_dirty(dir.path()));
  // Finishing a claim as successful deletes the claimed file, and the marker does not come back.
  merkle_cache_finish_dirty(dir.path(), claimed, true);
  EXPECT_FALSE(fs::exists(claimed));
}

}  // namespace
}  // namespace qel::storage
