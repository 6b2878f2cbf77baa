/*
 * Feeds a collector through its public counters and record calls, then reads it back as a JSON
 * snapshot or from its fields. Counts gather in a current interval until roll moves them into the
 * running totals and into the daily counts of the day it is given. A snapshot therefore shows the
 * interval alone under "counters" and totals plus interval under "counters_total". Days are passed
 * in as seconds, so the day change is tested without waiting.
 */
#include "telemetry/metrics_collector.h"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>
#include <vector>

namespace qel::telemetry {
namespace {

constexpr std::int64_t kDay = 86400;

TEST(MetricsSnapshot, FreshCollectorIsAllZeroAndEchoesLoad) {
  MetricsCollector m;
  const auto s = m.snapshot(7, 3);
  EXPECT_EQ(s["schema_version"], 1);
  EXPECT_GT(s["timestamp"].get<std::int64_t>(), 1600000000);
  // 19 counters against 14 totals: the difference is the five untotalled names checked in the next
  // test.
  EXPECT_EQ(s["counters"].size(), 19u);
  for (const auto& [k, v] : s["counters"].items()) EXPECT_EQ(v, 0) << k;
  EXPECT_EQ(s["counters_total"].size(), 14u);
  for (const auto& [k, v] : s["counters_total"].items()) EXPECT_EQ(v, 0) << k;
  EXPECT_EQ(s["latency_us"], (nlohmann::json{{"p50", 0}, {"p95", 0}}));
  EXPECT_EQ(s["gauges"].size(), 4u);
  EXPECT_EQ(s["load"], (nlohmann::json{{"active_connections", 7}, {"file_pool_pending", 3}}));
}

TEST(MetricsSnapshot, UntotalledCountersAppearOnlyUnderCounters) {
  MetricsCollector m;
  const auto s = m.snapshot(0, 0);
  for (const char* name : {"metadata_index_hits", "metadata_index_misses", "hash_cache_hits",
                           "hash_cache_misses", "worker_pool_rejected_tasks"}) {
    EXPECT_TRUE(s["counters"].contains(name)) << name;
    EXPECT_FALSE(s["counters_total"].contains(name)) << name;
  }
}

// The samples are 0 to count - 1, so each expected value is also its index after sorting: count *
// percent / 100, truncated. For 3 samples p95 is 285 / 100 = 2, for 20 it is 1900 / 100 = 19.
struct PercentileCase {
  int count;
  std::uint64_t p50;
  std::uint64_t p95;
  friend void PrintTo(const PercentileCase& c, std::ostream* os) { *os << c.count << " samples"; }
};

class MetricsPercentiles : public ::testing::TestWithParam<PercentileCase> {};

// Samples are fed in descending order so that a missing sort shows.
TEST_P(MetricsPercentiles, PicksSortedIndex) {
  MetricsCollector m;
  for (int i = GetParam().count - 1; i >= 0; --i) m.record_latency(static_cast<std::uint64_t>(i));
  const auto s = m.snapshot(0, 0);
  EXPECT_EQ(s["latency_us"]["p50"], GetParam().p50);
  EXPECT_EQ(s["latency_us"]["p95"], GetParam().p95);
}

INSTANTIATE_TEST_SUITE_P(Table, MetricsPercentiles,
                         ::testing::Values(PercentileCase{1, 0, 0}, PercentileCase{3, 1, 2},
                                           PercentileCase{20, 10, 19},
                                           PercentileCase{100, 50, 95}));

// Exactly 10000 samples are kept whole; one more makes 10001, of which the oldest 5000 go and 5001
// stay.
TEST(MetricsLatency, TrimsOldestHalfPastTenThousand) {
  MetricsCollector m;
  for (std::uint64_t i = 0; i < 10000; ++i) m.record_latency(i);
  EXPECT_EQ(m.latency_sample_count(), 10000u);
  m.record_latency(10000);
  EXPECT_EQ(m.latency_sample_count(), 5001u);
  // The survivors are 5000..10000: the median of 5001 values is 7500.
  EXPECT_EQ(m.snapshot(0, 0)["latency_us"]["p50"], 7500);
}

// 10 / 4 is 2.5 and comes out as 2. A sum with no count must give 0 rather than divide by zero.
TEST(MetricsTimings, AveragesTruncateAndZeroCountGivesZero) {
  MetricsCollector m;
  m.relay_batch_size_sum = 10;
  m.relay_batch_count = 4;
  m.relay_request_ms_sum = 99;  // count stays 0
  const auto s = m.snapshot(0, 0);
  EXPECT_EQ(s["relay_batch_size"]["avg"], 2);
  EXPECT_EQ(s["relay_request_ms"]["avg"], 0);
}

TEST(MetricsTimings, RecordersFillLastSumAndCount) {
  MetricsCollector m;
  m.record_relay_request(10);
  m.record_relay_request(20);
  // The arguments are size, then milliseconds: sizes average (4 + 6) / 2 = 5, times (100 + 50) / 2
  // = 75.
  m.record_relay_batch(4, 100);
  m.record_relay_batch(6, 50);
  // Size, wait and flush share one count, which the snapshot shows under the batch size. The wait
  // and flush objects are compared whole, so a "count" key added to them would fail the test.
  m.record_group_fsync(3, 5, 7);
  m.record_group_fsync(5, 1, 1);
  m.record_inventory_update(8);
  const auto s = m.snapshot(0, 0);
  EXPECT_EQ(s["relay_request_ms"], (nlohmann::json{{"last", 20}, {"avg", 15}, {"count", 2}}));
  EXPECT_EQ(s["relay_batch_size"], (nlohmann::json{{"last", 6}, {"avg", 5}, {"count", 2}}));
  EXPECT_EQ(s["relay_batch_ms"], (nlohmann::json{{"last", 50}, {"avg", 75}, {"count", 2}}));
  EXPECT_EQ(s["group_fsync_batch_size"], (nlohmann::json{{"last", 5}, {"avg", 4}, {"count", 2}}));
  EXPECT_EQ(s["group_fsync_wait_ms"], (nlohmann::json{{"last", 1}, {"avg", 3}}));
  EXPECT_EQ(s["group_fsync_flush_ms"], (nlohmann::json{{"last", 1}, {"avg", 4}}));
  EXPECT_EQ(s["inventory_update_ms"], (nlohmann::json{{"last", 8}, {"avg", 8}, {"count", 1}}));
}

TEST(MetricsRoll, MovesIntervalIntoTotalsAndKeepsGauges) {
  MetricsCollector m;
  m.reads += 3;
  m.bytes_written += 100;
  m.hash_cache_hits += 5;
  m.record_relay_request(9);
  m.record_latency(42);
  m.set_worker_pool_queue_depth(11);
  // The roll also clears "last" values and latency samples. The queue depth stays, since a gauge
  // tells a present level and not a sum over the interval.
  m.roll(10 * kDay);

  const auto s = m.snapshot(0, 0);
  for (const auto& [k, v] : s["counters"].items()) EXPECT_EQ(v, 0) << k;
  EXPECT_EQ(s["counters_total"]["reads"], 3);
  EXPECT_EQ(s["counters_total"]["bytes_written"], 100);
  EXPECT_EQ(s["relay_request_ms"]["count"], 0);
  EXPECT_EQ(s["relay_request_ms"]["last"], 0);
  EXPECT_EQ(s["latency_us"]["p50"], 0);
  EXPECT_EQ(s["gauges"]["worker_pool_queue_depth"], 11);

  m.reads += 2;
  // 3 rolled reads plus 2 still in the interval.
  EXPECT_EQ(m.snapshot(0, 0)["counters_total"]["reads"], 5);
}

// The roll's time alone picks the day: the 7 reads added before the last roll all go to day 101.
// Totals run on across days, 2 + 1 + 7 = 10.
TEST(MetricsRoll, DailyCountersAccumulateWithinADayAndRestartOnTheNext) {
  MetricsCollector m;
  m.reads += 2;
  m.appends += 1;
  m.roll(100 * kDay + 10);
  m.reads += 1;
  m.writes += 4;
  m.roll(100 * kDay + 20);
  EXPECT_EQ(m.today_reads, 3u);
  EXPECT_EQ(m.today_writes, 5u);  // appends count as writes

  m.reads += 7;
  m.roll(101 * kDay);
  EXPECT_EQ(m.today_reads, 7u);
  EXPECT_EQ(m.today_writes, 0u);
  EXPECT_EQ(m.current_day, 101);
  EXPECT_EQ(m.totals.reads, 10u);
}

// Rolls racing with adders must not lose a single increment.
TEST(MetricsRoll, ConcurrentAddsAreNeverLost) {
  MetricsCollector m;
  constexpr int kThreads = 4;
  constexpr int kAdds = 50000;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&m] {
      for (int i = 0; i < kAdds; ++i) m.writes.fetch_add(1);
    });
  }
  // The same day is used throughout, so today_writes is not restarted midway and must match the
  // total. Reading a counter and zeroing it in two separate steps would lose an add that lands
  // between them.
  for (int r = 0; r < 200; ++r) m.roll(5 * kDay);
  for (auto& t : adders) t.join();
  // Adds made after the last racing roll are still in the interval. This roll must follow the
  // joins to gather them and reach 4 * 50000 = 200000.
  m.roll(5 * kDay);
  EXPECT_EQ(m.totals.writes, static_cast<std::uint64_t>(kThreads) * kAdds);
  EXPECT_EQ(m.today_writes, static_cast<std::uint64_t>(kThreads) * kAdds);
}

}  // namespace
}  // namespace qel::telemetry
