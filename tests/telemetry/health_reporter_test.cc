/*
 * Runs the periodic health reporter against a real JsonWriter and a temporary directory, and then
 * reads back what reached the disk. A tick produces two outputs: a record queued on the "health"
 * stream, and host_stats.json, which can be read as soon as the tick has run. The fixture owns the
 * io_context and steps it by hand, so each test decides how many ticks happen. The health lines
 * may be read only after the writer has stopped, since its own thread writes them.
 */
#include "telemetry/health_reporter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "telemetry/json_writer.h"
#include "telemetry/metrics_collector.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::telemetry {
namespace {

using testing::read_file;
using testing::read_jsonl;
using testing::TempDir;

// Five seconds into a UTC day, 20000 whole days after the epoch. A fixed time keeps the "today"
// figures from depending on when the test runs.
constexpr std::int64_t kNow = 20000 * 86400 + 5;

class HealthReporterTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir has to stay declared before writer: json_dir()
  // reads it here.
  HealthReporterTest() : writer(json_dir(), 100, 16, 2, nullptr) { writer.start(); }

  std::string json_dir() const { return dir.path() + "/telemetry"; }

  std::unique_ptr<HealthReporter> make(NodeInfo info = {},
                                       HealthReporter::AddressProvider ips = nullptr,
                                       HealthReporter::StatsProvider stats = nullptr,
                                       HealthReporter::TotalBlocksProvider total_blocks = nullptr) {
    // A null stats provider is replaced by fixed figures, 4 connections and 2 pending, which the
    // record's "load" object is checked against.
    if (!stats) stats = [] { return LoadStats{4, 2}; };
    // The clock always returns kNow and turns each second of delay into a microsecond, so the
    // interval of 10 waits about 10 microseconds instead of 10 seconds.
    return std::make_unique<HealthReporter>(
        io, &metrics, &writer, 10, std::move(stats), "wallet-1", std::move(ips),
        std::move(total_blocks), json_dir(), std::move(info),
        TickClock{[] { return kNow; }, [](std::int64_t s) { return std::chrono::microseconds(s); }});
  }

  // Runs `ticks` ticks, stops, and returns the health lines.
  std::vector<nlohmann::json> run_ticks(HealthReporter& reporter, int ticks) {
    // The order matters. run_one() runs a single handler, which is one tick. stop() ends the
    // chain, so that run() can work off what is left and return. Stopping the writer last drains
    // its queue, and only then is the file complete.
    reporter.start();
    for (int i = 0; i < ticks; ++i) io.run_one();
    reporter.stop();
    io.run();
    writer.stop();
    return read_jsonl(json_dir() + "/health.jsonl");
  }

  nlohmann::json host_stats() { return nlohmann::json::parse(read_file(json_dir() + "/host_stats.json")); }

  TempDir dir;
  JsonWriter writer;
  MetricsCollector metrics;
  boost::asio::io_context io;
};

TEST_F(HealthReporterTest, RecordIsSnapshotPlusNodeFieldsAndRollsTheInterval) {
  // Three different amounts, so that a sum with a wrong member shows: total_tx is 3 + 2 + 1 = 6,
  // and write_count joins writes and appends, 2 + 1 = 3.
  metrics.reads += 3;
  metrics.writes += 2;
  metrics.appends += 1;
  NodeInfo info;
  info.version = "0.1.0";
  info.protocol_version = 3;
  info.ws_port = 38991;
  auto reporter = make(info, [] { return std::vector<std::string>{"10.0.0.1", "10.0.0.2"}; });
  const auto lines = run_ticks(*reporter, 1);
  ASSERT_EQ(lines.size(), 1u);
  const auto& r = lines[0];
  EXPECT_EQ(r["counters"]["reads"], 3);
  EXPECT_EQ(r["load"], (nlohmann::json{{"active_connections", 4}, {"file_pool_pending", 2}}));
  EXPECT_EQ(r["wallet_id"], "wallet-1");
  EXPECT_GE(r["uptime_sec"].get<std::int64_t>(), 0);
  EXPECT_EQ(r["server"].size(), 13u);
  EXPECT_EQ(r["server"]["domain"], "");
  EXPECT_EQ(r["server"]["ws_port"], 38991);
  EXPECT_EQ(r["connected_ips"], (nlohmann::json{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(metrics.reads, 0u);  // rolled

  const auto stats = host_stats();
  EXPECT_EQ(stats["all_time"]["total_tx"], 6);
  EXPECT_EQ(stats["today"]["read_count"], 3);
  EXPECT_EQ(stats["today"]["write_count"], 3);
  const auto& totals = r["counters_total"];
  // The two outputs have to agree: the all-time total in host_stats.json equals the sum of the
  // running totals in the health record, though the interval counters were reset.
  EXPECT_EQ(stats["all_time"]["total_tx"].get<int>(),
            totals["reads"].get<int>() + totals["writes"].get<int>() + totals["appends"].get<int>());
}

TEST_F(HealthReporterTest, OptionalKeysAbsentWithoutNodeInfoOrProvider) {
  auto reporter = make();
  const auto lines = run_ticks(*reporter, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("server"));
  EXPECT_FALSE(lines[0].contains("connected_ips"));
}

// Operators read the writer's losses, per stream, in the record itself.
TEST_F(HealthReporterTest, RecordCountsTheRecordsDroppedPerStream) {
  auto reporter = make();
  // One byte of text more than the queue's whole byte limit, so the writer refuses the record even
  // while its queue is empty. That gives an exact number of drops before the tick, whatever the
  // writer's thread is doing.
  const std::string too_long(writer.queue_byte_limit() + 1, 'x');
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(writer.enqueue("requests", {{"v", too_long}}));
  EXPECT_FALSE(writer.enqueue("ws_sessions", {{"v", too_long}}));
  const auto lines = run_ticks(*reporter, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["telemetry_dropped"], (nlohmann::json{{"requests", 3}, {"ws_sessions", 1}}));
}

TEST_F(HealthReporterTest, EmptyAddressListGivesEmptyArray) {
  auto reporter = make({}, [] { return std::vector<std::string>{}; });
  // A provider that returns nothing differs from having no provider: the key is present with an
  // empty array here, and absent in the case above.
  EXPECT_EQ(run_ticks(*reporter, 1)[0]["connected_ips"], nlohmann::json::array());
}

TEST_F(HealthReporterTest, EveryTickWritesOneRecordAndStopEndsTheChain) {
  auto reporter = make();
  // Also shows that stop() ends the chain: if ticks went on scheduling the next one, run() inside
  // run_ticks() would not return.
  EXPECT_EQ(run_ticks(*reporter, 3).size(), 3u);
}

TEST_F(HealthReporterTest, ThrowingProviderLogsAndKeepsTicking) {
  int calls = 0;
  auto reporter = make({}, nullptr, [&calls]() -> LoadStats {
    // Only the first call throws. That tick logs the message and writes no record, the next one
    // succeeds, hence two calls but one line.
    if (++calls == 1) throw std::runtime_error("registry gone");
    return {};
  });
  ::testing::internal::CaptureStderr();
  const auto lines = run_ticks(*reporter, 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "health_reporter: tick: registry gone\n");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(HealthReporterTest, ZeroIntervalBecomesOneSecond) {
  // Never started, so the null providers are not put to use; only the constructor's handling of
  // the interval is tested.
  HealthReporter r(io, &metrics, &writer, 0, nullptr, "", nullptr, nullptr, "", {});
  EXPECT_EQ(r.interval_sec(), 1u);
}

TEST_F(HealthReporterTest, HostStatsIsOwnerAndGroupOnlyAndReplacesALeftoverTemp) {
  testing::write_file(json_dir() + "/host_stats.json.tmp", "garbage from an earlier failure");
  auto reporter = make();
  run_ticks(*reporter, 1);
  EXPECT_FALSE(testing::exists(json_dir() + "/host_stats.json.tmp"));
  const auto perms = std::filesystem::status(json_dir() + "/host_stats.json").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
}

TEST_F(HealthReporterTest, HostStatsTakesTheBlockCountFromTheProviderEachTick) {
  std::int64_t count = 1;
  // The lambda holds count by reference, so changing it between two ticks shows whether the
  // provider is asked again or its first answer is kept.
  auto reporter = make({}, nullptr, nullptr, [&count] { return count; });
  reporter->start();
  io.run_one();
  // Read while the writer is still running: host_stats.json does not wait for the writer's queue
  // to drain.
  EXPECT_EQ(host_stats()["all_time"]["total_blocks"], 1);
  count = 200;
  io.run_one();
  reporter->stop();
  EXPECT_EQ(host_stats()["all_time"]["total_blocks"], 200);
}

TEST_F(HealthReporterTest, NoBlockCountProviderGivesZero) {
  auto reporter = make();
  run_ticks(*reporter, 1);
  EXPECT_EQ(host_stats()["all_time"]["total_blocks"], 0);
}

TEST_F(HealthReporterTest, EmptyJsonDirWritesNoHostStats) {
  // Only the reporter gets an empty directory. The writer keeps its own path, so the health record
  // still arrives while host_stats.json is left out.
  HealthReporter r(io, &metrics, &writer, 10, nullptr, "", nullptr, [] { return 5; }, "", {},
                   TickClock{[] { return kNow; },
                             [](std::int64_t s) { return std::chrono::microseconds(s); }});
  r.start();
  io.run_one();
  r.stop();
  writer.stop();
  EXPECT_EQ(read_jsonl(json_dir() + "/health.jsonl").size(), 1u);
  EXPECT_FALSE(testing::exists(json_dir() + "/host_stats.json"));
}

}  // namespace
}  // namespace qel::telemetry
