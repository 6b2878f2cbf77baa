/*
 * Checks the records that SystemStatsCollector builds from a host's files, tools and system calls.
 * The fixture gives each test its own copy of a host tree and replaces the command runner,
 * statvfs, stat and the clock, so no reading depends on the machine. Most tests call take_sample()
 * directly and rewrite files under the copied root between calls, because deltas come from
 * comparing one sample with the one before. The last test instead lets the timer drive sampling on
 * the io_context and reads what reached the writer's file.
 */
#include "telemetry/system_stats_collector.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "telemetry/json_writer.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::telemetry {
namespace {

using testing::read_jsonl;
using testing::TempDir;
using testing::write_file;

const std::string kFixture = std::string(QEL_SOURCE_DIR) + "/tests/telemetry/fixtures/host";

// The fixture tree copied to a temporary root so that samples can change it.
class SystemStatsTest : public ::testing::Test {
 protected:
  SystemStatsTest() {
    std::filesystem::copy(kFixture, dir.path() + "/root", std::filesystem::copy_options::recursive);
  }

  HostSources sources() {
    HostSources s;
    s.root = dir.path() + "/root";
    // The callbacks capture this, so a collector made from these sources must not outlive the
    // fixture. A command other than the two named yields empty output.
    s.run_command = [this](const std::vector<std::string>& argv) {
      commands.push_back(argv);
      if (argv[0] == "lspci") return std::string("00:02.0 VGA compatible controller: Fixture GPU\n");
      if (argv[0] == "dmidecode") return std::string("Type: DDR4\nSpeed: 3200 MT/s\n");
      return std::string();
    };
    // statvfs_fails is read at each call, so a test can set it before or after it makes the
    // collector.
    s.statvfs_call = [this](const char*, struct statvfs* out) {
      if (statvfs_fails) return -1;
      out->f_frsize = 4096;
      // 393216 blocks of 4096 bytes are 1610612736 bytes, which is 1.5 when divided by 2^30.
      out->f_bavail = 262144 * 3 / 2;  // 1.5 GB
      out->f_blocks = 262144 * 10;     // 10 GB
      return 0;
    };
    // Device numbers that no diskstats line has: the disk is found by name.
    s.stat_call = [](const char*, struct stat* out) {
      out->st_dev = makedev(1, 1);
      return 0;
    };
    return s;
  }

  std::unique_ptr<SystemStatsCollector> make(std::int32_t interval = 1) {
    // The clock stands still at one timestamp, and the second function turns a count n into n
    // microseconds, so that timer waits cost almost no time.
    return std::make_unique<SystemStatsCollector>(
        io, nullptr, "/srv/data/qel/", interval, sources(),
        TickClock{[] { return std::int64_t{1700000000}; },
                  [](std::int64_t s) { return std::chrono::microseconds(s); }});
  }

  void put(const std::string& rel, const std::string& content) {
    write_file(dir.path() + "/root/" + rel, content);
  }

  TempDir dir;
  boost::asio::io_context io;
  std::vector<std::vector<std::string>> commands;
  bool statvfs_fails = false;
};

TEST_F(SystemStatsTest, FirstSampleHasNoDeltasButEveryReading) {
  auto c = make();
  const auto r = c->take_sample();
  EXPECT_EQ(r["ts"], 1700000000);
  EXPECT_EQ(r["cpu_total_pct"], 0.0);
  EXPECT_EQ(r["cpu_cores_pct"], nlohmann::json::array());
  EXPECT_EQ(r["net_rx_kb"], 0);
  EXPECT_EQ(r["net_tx_kb"], 0);
  // Without an earlier sample the disk rates are left out of the record, while the network counts
  // are present as 0.
  EXPECT_FALSE(r.contains("disk_read_mbps"));
  EXPECT_FALSE(r.contains("disk_write_mbps"));
  EXPECT_EQ(r["ram_used_mb"], 4000);
  EXPECT_EQ(r["ram_total_mb"], 8000);
  EXPECT_EQ(r["disk_free_gb"], 1.5);
  EXPECT_EQ(r["disk_total_gb"], 10.0);
  EXPECT_EQ(r["temp_c"], 52.5);
  EXPECT_EQ(r["cpu_model"], "Fixture CPU @ 3.00GHz");
  EXPECT_EQ(r["disk_mount"], "/srv/data");
  EXPECT_EQ(r["disk_model"], "Fixture NVMe 1TB");
  EXPECT_EQ(r["gpu_model"], "Fixture GPU");
  EXPECT_EQ(r["ram_type"], "DDR4 3200 MT/s");
  EXPECT_EQ(r["schema_version"], 1);
}

TEST_F(SystemStatsTest, SecondSampleReportsDeltasOverTheInterval) {
  auto c = make(2);
  c->take_sample();
  // The new cpu line sums to 2000 ticks, 1300 of them idle plus iowait. Each core has exactly half
  // of that, so both cores come out at the same 50 %.
  put("proc/stat",
      "cpu  600 0 100 1100 200 0 0 0\ncpu0 300 0 50 550 100 0 0 0\ncpu1 300 0 50 550 100 0 0 0\n");
  // The first number is bytes received and the ninth bytes sent. The record holds the amount for
  // the whole interval, not a rate: 9216 / 1024 = 9, not halved for the 2 s.
  put("proc/net/dev", "h1\nh2\n  eth0: 12288 0 0 0 0 0 0 0 24576 0 0 0 0 0 0 0\n");
  // 14192 is the count of sectors read and 8000 that of sectors written. Only the first differs
  // from the fixture, so the write rate must stay 0.
  put("proc/diskstats", " 259 0 nvme0n1 300 0 14192 0 70 0 8000 0 0 0 0\n");
  const auto r = c->take_sample();
  // total +1000 ticks, idle+iowait +500: 50 %.
  EXPECT_EQ(r["cpu_total_pct"], 50.0);
  EXPECT_EQ(r["cpu_cores_pct"], (nlohmann::json{50.0, 50.0}));
  EXPECT_EQ(r["net_rx_kb"], 9);   // 12288 - 3072 bytes
  EXPECT_EQ(r["net_tx_kb"], 19);  // 24576 - 5120 bytes
  // 8192 sectors of 512 bytes over 2 s: 2 MB/s.
  EXPECT_EQ(r["disk_read_mbps"], 2.0);
  EXPECT_EQ(r["disk_write_mbps"], 0.0);
}

TEST_F(SystemStatsTest, CountersThatWentDown) {
  auto c = make();
  c->take_sample();
  // Both byte counters are now below the fixture's 3072 and 5120, as after a counter reset.
  put("proc/net/dev", "h1\nh2\n  eth0: 1024 0 0 0 0 0 0 0 2048 0 0 0 0 0 0 0\n");
  put("proc/diskstats", " 259 0 nvme0n1 300 0 10 0 70 0 10 0 0 0 0\n");
  const auto r = c->take_sample();
  EXPECT_EQ(r["net_rx_kb"], 1);  // the new total itself
  EXPECT_EQ(r["net_tx_kb"], 2);
  // A fallen sector counter gives a rate of 0, never a negative one.
  EXPECT_EQ(r["disk_read_mbps"], 0.0);
  EXPECT_EQ(r["disk_write_mbps"], 0.0);
}

TEST_F(SystemStatsTest, ChangedCpuCountSkipsOneRecord) {
  auto c = make();
  c->take_sample();
  // One core where the fixture has two: even the total, whose line is still comparable, is
  // reported as 0 for this record.
  put("proc/stat", "cpu  600 0 100 1100 200 0 0 0\ncpu0 600 0 100 1100 200 0 0 0\n");
  auto r = c->take_sample();
  EXPECT_EQ(r["cpu_total_pct"], 0.0);
  EXPECT_EQ(r["cpu_cores_pct"], nlohmann::json::array());
  r = c->take_sample();  // same ticks again: compared with the new list
  EXPECT_EQ(r["cpu_total_pct"], 0.0);
  // No tick has passed between the two samples, so the percentage must come out as 0 and not as a
  // division by zero.
  EXPECT_EQ(r["cpu_cores_pct"], (nlohmann::json{0.0}));
}

TEST_F(SystemStatsTest, MissingSourcesLeaveNeutralValues) {
  statvfs_fails = true;
  std::filesystem::remove_all(dir.path() + "/root/sys");
  auto c = make();
  const auto r = c->take_sample();
  // Free space falls back to 0 but the total to null, and a missing model leaves its key out
  // altogether.
  EXPECT_EQ(r["disk_free_gb"], 0.0);
  EXPECT_TRUE(r["disk_total_gb"].is_null());
  EXPECT_TRUE(r["temp_c"].is_null());
  EXPECT_FALSE(r.contains("disk_model"));
}

TEST_F(SystemStatsTest, ToolsRunOnceWithArgumentVectorsNoShell) {
  auto c = make();
  for (int i = 0; i < 3; ++i) c->take_sample();
  // Two commands after three samples: the results of the first probe are kept.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"lspci"}));
  EXPECT_EQ(commands[1], (std::vector<std::string>{"dmidecode", "-t", "memory"}));
}

TEST_F(SystemStatsTest, IntervalChecks) {
  // Zero is raised to the smallest interval, while a negative one is refused by the constructor.
  EXPECT_EQ(make(0)->interval_sec(), 1u);
  EXPECT_THROW(make(-5), std::invalid_argument);
}

TEST_F(SystemStatsTest, TimerChainWritesRecordsAndSurvivesAThrowingSample) {
  TempDir out;
  JsonWriter writer(out.path(), 100, 16, 2, nullptr);
  writer.start();
  auto s = sources();
  int calls = 0;
  // Throws on the first call only, so the first tick fails and the second can write its record.
  s.run_command = [&calls](const std::vector<std::string>&) -> std::string {
    if (++calls == 1) throw std::runtime_error("spawn failed");
    return "";
  };
  SystemStatsCollector c(io, &writer, "/srv/data", 1, s,
                         TickClock{[] { return std::int64_t{1}; },
                                   [](std::int64_t n) { return std::chrono::microseconds(n); }});
  ::testing::internal::CaptureStderr();
  c.start();
  // Each run_one() lets one tick run. The second has something to run only if the failed sample
  // still armed the timer again.
  io.run_one();
  io.run_one();
  // Stopping first lets run() drain what is left and return; a chain still arming itself would
  // keep it running forever.
  c.stop();
  io.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "system_stats: sample: spawn failed\n");
  writer.stop();
  const auto lines = read_jsonl(out.file("system_stats.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  // The one-time probe failed in the first sample and is not retried.
  EXPECT_FALSE(lines[0].contains("gpu_model"));
}

}  // namespace
}  // namespace qel::telemetry
