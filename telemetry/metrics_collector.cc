/*
 * Turns the collector's atomic counters into a JSON record and closes each reporting interval.
 * Tables of member pointers drive both jobs: snapshot() walks them to read values by name, and
 * roll() walks them to move interval counts into totals and zero the rest. Latencies go into a
 * fixed ring whose single running count decides both the slot to write and which samples are still
 * held. Because roll() clears what snapshot() reports, the snapshot has to come first or the
 * interval's timings, samples and untotalled counts are missing from the record.
 */
#include "telemetry/metrics_collector.h"

#include <algorithm>
#include <chrono>


namespace qel::telemetry {
namespace {

using Field = MetricsCollector::Counter MetricsCollector::*;
using TotalField = MetricsCollector::Counter MetricsCollector::Totals::*;

// Pairs a JSON key with the member it reports. A counter listed in kIntervalCounters must also
// stand in either kTotals or kUntotalled, since roll() zeroes interval counters only through those
// two tables; one left out of both would keep growing from interval to interval.
struct CounterName {
  const char* name;
  Field field;
};

// The 19 interval counters, in the order they are reported.
constexpr CounterName kIntervalCounters[] = {
    {"reads", &MetricsCollector::reads},
    {"writes", &MetricsCollector::writes},
    {"appends", &MetricsCollector::appends},
    {"errors", &MetricsCollector::errors},
    {"connections_total", &MetricsCollector::connections_total},
    {"disconnections", &MetricsCollector::disconnections},
    {"relay_calls", &MetricsCollector::relay_calls},
    {"relay_errors", &MetricsCollector::relay_errors},
    {"relay_pool_reused", &MetricsCollector::relay_pool_reused},
    {"relay_pool_new_connection", &MetricsCollector::relay_pool_new_connection},
    {"relay_error_count", &MetricsCollector::relay_error_count},
    {"metadata_index_hits", &MetricsCollector::metadata_index_hits},
    {"metadata_index_misses", &MetricsCollector::metadata_index_misses},
    {"hash_cache_hits", &MetricsCollector::hash_cache_hits},
    {"hash_cache_misses", &MetricsCollector::hash_cache_misses},
    {"worker_pool_rejected_tasks", &MetricsCollector::worker_pool_rejected_tasks},
    {"rate_limited", &MetricsCollector::rate_limited},
    {"bytes_read", &MetricsCollector::bytes_read},
    {"bytes_written", &MetricsCollector::bytes_written},
};

// Ties an interval counter to the total it feeds. roll() moves the value from the first to the
// second, and snapshot() adds both under the one name, so a row that mixes two counters would
// corrupt both the reported and the stored total.
struct TotalName {
  const char* name;
  Field interval;
  TotalField total;
};

// The 14 counters with a cumulative total.
constexpr TotalName kTotals[] = {
    {"reads", &MetricsCollector::reads, &MetricsCollector::Totals::reads},
    {"writes", &MetricsCollector::writes, &MetricsCollector::Totals::writes},
    {"appends", &MetricsCollector::appends, &MetricsCollector::Totals::appends},
    {"errors", &MetricsCollector::errors, &MetricsCollector::Totals::errors},
    {"connections_total", &MetricsCollector::connections_total,
     &MetricsCollector::Totals::connections_total},
    {"disconnections", &MetricsCollector::disconnections,
     &MetricsCollector::Totals::disconnections},
    {"relay_calls", &MetricsCollector::relay_calls, &MetricsCollector::Totals::relay_calls},
    {"relay_errors", &MetricsCollector::relay_errors, &MetricsCollector::Totals::relay_errors},
    {"relay_pool_reused", &MetricsCollector::relay_pool_reused,
     &MetricsCollector::Totals::relay_pool_reused},
    {"relay_pool_new_connection", &MetricsCollector::relay_pool_new_connection,
     &MetricsCollector::Totals::relay_pool_new_connection},
    {"relay_error_count", &MetricsCollector::relay_error_count,
     &MetricsCollector::Totals::relay_error_count},
    {"rate_limited", &MetricsCollector::rate_limited, &MetricsCollector::Totals::rate_limited},
    {"bytes_read", &MetricsCollector::bytes_read, &MetricsCollector::Totals::bytes_read},
    {"bytes_written", &MetricsCollector::bytes_written,
     &MetricsCollector::Totals::bytes_written},
};

// Interval counters without a total: reset by roll, never accumulated.
constexpr Field kUntotalled[] = {
    &MetricsCollector::metadata_index_hits,  &MetricsCollector::metadata_index_misses,
    &MetricsCollector::hash_cache_hits,      &MetricsCollector::hash_cache_misses,
    &MetricsCollector::worker_pool_rejected_tasks,
};

// Sums, counts and last values are cleared together. If a sum were listed without its count, or
// the reverse, the next interval's average would mix two intervals. Gauges are left out because
// they describe a current state.
constexpr Field kTimings[] = {
    &MetricsCollector::relay_request_ms_sum,        &MetricsCollector::relay_request_count,
    &MetricsCollector::relay_request_ms_last,       &MetricsCollector::relay_batch_size_last,
    &MetricsCollector::relay_batch_size_sum,        &MetricsCollector::relay_batch_ms_last,
    &MetricsCollector::relay_batch_ms_sum,          &MetricsCollector::relay_batch_count,
    &MetricsCollector::group_fsync_batch_size_last, &MetricsCollector::group_fsync_batch_size_sum,
    &MetricsCollector::group_fsync_count,           &MetricsCollector::group_fsync_wait_ms_last,
    &MetricsCollector::group_fsync_wait_ms_sum,     &MetricsCollector::group_fsync_flush_ms_last,
    &MetricsCollector::group_fsync_flush_ms_sum,    &MetricsCollector::inventory_update_ms_last,
    &MetricsCollector::inventory_update_ms_sum,     &MetricsCollector::inventory_update_count,
};

// Integer division, so the fraction is dropped: a sum of 7 over 2 gives 3. An interval without
// events gives 0 instead of dividing by zero.
std::uint64_t avg(std::uint64_t sum, std::uint64_t count) { return count == 0 ? 0 : sum / count; }

// Builds one timing entry. Entries that share a count with another entry can leave it out through
// with_count, as the fsync wait and flush times do, because the fsync batch size already carries
// it.
nlohmann::json timing(std::uint64_t last, std::uint64_t sum, std::uint64_t count,
                      bool with_count) {
  nlohmann::json out = {{"last", last}, {"avg", avg(sum, count)}};
  if (with_count) out["count"] = count;
  return out;
}

}  // namespace

namespace {

// How many of `recorded` samples are held: all up to kLatencySamples; past
// that, as if the oldest 5000 were dropped each time the count passed it.
std::uint64_t held_samples(std::uint64_t recorded) {
  constexpr std::uint64_t kMax = MetricsCollector::kLatencySamples;
  constexpr std::uint64_t kTrim = kMax / 2;
  if (recorded <= kMax) return recorded;
  // Past the limit the result climbs from 5001 to 10000 and starts again: 10001 recorded gives
  // 5001, 15000 gives 10000, and 15001 gives 5001. It never exceeds the ring size, so the held
  // samples always lie in distinct slots.
  return kMax - kTrim + 1 + (recorded - kMax - 1) % kTrim;
}

}  // namespace

void MetricsCollector::record_latency(std::uint64_t us) {
  // The value before the add is this sample's number, so concurrent callers get different numbers
  // and share a slot only when they are a multiple of the ring size apart.
  const std::uint64_t n = latency_recorded_.fetch_add(1, std::memory_order_relaxed);
  latency_ring_[n % kLatencySamples].store(us, std::memory_order_relaxed);
}

std::vector<std::uint64_t> MetricsCollector::latency_samples() const {
  // Loaded once, so the start and the end of the range below come from the same count even while
  // other threads keep recording.
  const std::uint64_t recorded = latency_recorded_.load(std::memory_order_relaxed);
  std::vector<std::uint64_t> samples;
  samples.reserve(held_samples(recorded));
  // Walks the newest held samples from oldest to newest. With 10001 recorded, 5001 are held: n
  // runs from 5000 to 10000, and the last one wraps round to slot 0.
  for (std::uint64_t n = recorded - held_samples(recorded); n < recorded; ++n) {
    samples.push_back(latency_ring_[n % kLatencySamples].load(std::memory_order_relaxed));
  }
  return samples;
}

void MetricsCollector::record_relay_request(std::uint64_t ms) {
  relay_request_ms_sum.fetch_add(ms);
  relay_request_count.fetch_add(1);
  relay_request_ms_last.store(ms);
}

// Size and duration share relay_batch_count as their divisor, so both sums must be added to
// exactly once per batch.
void MetricsCollector::record_relay_batch(std::uint64_t batch_size, std::uint64_t ms) {
  relay_batch_size_last.store(batch_size);
  relay_batch_size_sum.fetch_add(batch_size);
  relay_batch_ms_last.store(ms);
  relay_batch_ms_sum.fetch_add(ms);
  relay_batch_count.fetch_add(1);
}

// One call stands for one flushed group: the single count divides the batch size, wait and flush
// sums alike.
void MetricsCollector::record_group_fsync(std::uint64_t batch_size, std::uint64_t wait_ms,
                                          std::uint64_t flush_ms) {
  group_fsync_batch_size_last.store(batch_size);
  group_fsync_batch_size_sum.fetch_add(batch_size);
  group_fsync_count.fetch_add(1);
  group_fsync_wait_ms_last.store(wait_ms);
  group_fsync_wait_ms_sum.fetch_add(wait_ms);
  group_fsync_flush_ms_last.store(flush_ms);
  group_fsync_flush_ms_sum.fetch_add(flush_ms);
}

void MetricsCollector::record_inventory_update(std::uint64_t ms) {
  inventory_update_ms_last.store(ms);
  inventory_update_ms_sum.fetch_add(ms);
  inventory_update_count.fetch_add(1);
}

void MetricsCollector::set_inventory_lag_commits(std::uint64_t value) {
  inventory_lag_commits.store(value);
}
void MetricsCollector::set_merkle_dirty_buckets(std::uint64_t value) {
  merkle_dirty_buckets.store(value);
}
void MetricsCollector::set_metadata_index_size(std::uint64_t value) {
  metadata_index_size.store(value);
}
void MetricsCollector::set_worker_pool_queue_depth(std::uint64_t value) {
  worker_pool_queue_depth.store(value);
}

nlohmann::json MetricsCollector::snapshot(std::uint32_t active_connections,
                                          std::uint32_t file_pool_pending) const {
  std::uint64_t p50 = 0;
  std::uint64_t p95 = 0;
  {
    std::vector<std::uint64_t> sorted = latency_samples();
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n > 0) {
      // For an even count this takes the upper of the two middle samples: with 4 samples, index 2.
      p50 = sorted[n / 2];
      // The product is cut toward zero and stays below n, so the index is always valid: 10 samples
      // give index 9, and a single sample gives index 0. With no samples both percentiles stay 0.
      p95 = sorted[static_cast<std::size_t>(static_cast<double>(n) * 0.95)];
    }
  }
  const auto now = std::chrono::system_clock::now();
  const auto ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  nlohmann::json counters = nlohmann::json::object();
  for (const auto& c : kIntervalCounters) counters[c.name] = (this->*c.field).load();
  nlohmann::json counters_total = nlohmann::json::object();
  for (const auto& t : kTotals) {
    // The total holds closed intervals only, so the running one is added here. With 100 in the
    // total and 7 since the last roll, 107 is reported, and the figure does not drop when roll()
    // later moves the 7 across.
    counters_total[t.name] = (totals.*t.total).load() + (this->*t.interval).load();
  }

  nlohmann::json record;
  record["schema_version"] = 1;
  record["timestamp"] = ts;
  record["counters"] = std::move(counters);
  record["counters_total"] = std::move(counters_total);
  record["latency_us"] = {{"p50", p50}, {"p95", p95}};
  record["relay_request_ms"] = timing(relay_request_ms_last.load(), relay_request_ms_sum.load(),
                                      relay_request_count.load(), true);
  // Read once so that the size and duration entries show the same count and divide by the same
  // number, even if a batch is recorded in between.
  const std::uint64_t batch_count = relay_batch_count.load();
  record["relay_batch_size"] =
      timing(relay_batch_size_last.load(), relay_batch_size_sum.load(), batch_count, true);
  record["relay_batch_ms"] =
      timing(relay_batch_ms_last.load(), relay_batch_ms_sum.load(), batch_count, true);
  const std::uint64_t fsync_count = group_fsync_count.load();
  record["group_fsync_batch_size"] = timing(group_fsync_batch_size_last.load(),
                                            group_fsync_batch_size_sum.load(), fsync_count, true);
  record["group_fsync_wait_ms"] = timing(group_fsync_wait_ms_last.load(),
                                         group_fsync_wait_ms_sum.load(), fsync_count, false);
  record["group_fsync_flush_ms"] = timing(group_fsync_flush_ms_last.load(),
                                          group_fsync_flush_ms_sum.load(), fsync_count, false);
  record["inventory_update_ms"] =
      timing(inventory_update_ms_last.load(), inventory_update_ms_sum.load(),
             inventory_update_count.load(), true);
  record["gauges"] = {{"inventory_lag_commits", inventory_lag_commits.load()},
                      {"merkle_dirty_buckets", merkle_dirty_buckets.load()},
                      {"metadata_index_size", metadata_index_size.load()},
                      {"worker_pool_queue_depth", worker_pool_queue_depth.load()}};
  record["load"] = {{"active_connections", active_connections},
                    {"file_pool_pending", file_pool_pending}};
  return record;
}

void MetricsCollector::roll(std::int64_t now_unix_s) {
  // Whole days since the Unix epoch: 86399 is still day 0 and 86400 is day 1, so the change falls
  // at midnight UTC.
  const std::int64_t day = now_unix_s / 86400;
  // The daily counters are cleared before the interval is added below, so an interval that spans
  // midnight counts wholly toward the new day. current_day starts at 0, so the first roll with a
  // present-day time also takes this branch.
  if (current_day.exchange(day) != day) {
    today_reads.store(0);
    today_writes.store(0);
  }
  // Exchange, not read-then-reset: an add landing between the two would
  // otherwise be counted nowhere.
  for (const auto& t : kTotals) {
    const std::uint64_t value = (this->*t.interval).exchange(0);
    (totals.*t.total).fetch_add(value);
    // Comparing member pointers picks out the rows that also feed the daily figures. Appends go
    // into the daily writes, so 3 writes and 2 appends add 5.
    if (t.interval == &MetricsCollector::reads) today_reads.fetch_add(value);
    if (t.interval == &MetricsCollector::writes || t.interval == &MetricsCollector::appends) {
      today_writes.fetch_add(value);
    }
  }
  reset_interval();
}

void MetricsCollector::reset_interval() {
  for (Field f : kUntotalled) (this->*f).store(0);
  for (Field f : kTimings) (this->*f).store(0);
  // Setting the count back empties the sample set without touching the ring: readers take only
  // slots numbered below the count, and recording starts again at slot 0.
  latency_recorded_.store(0, std::memory_order_relaxed);
}

// Works from the running count alone, without copying the ring, and uses the same rule as
// latency_samples(), so the two agree for the same count.
std::size_t MetricsCollector::latency_sample_count() const {
  return held_samples(latency_recorded_.load(std::memory_order_relaxed));
}

}  // namespace qel::telemetry
