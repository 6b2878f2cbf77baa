// Cost of telemetry on the request path and the writer's disk throughput.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "telemetry/json_writer.h"
#include "telemetry/metrics_collector.h"

namespace {

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// A "requests" line as the request logger builds it.
nlohmann::json request_record(std::int64_t n) {
  return {{"ts", 1700000000 + n}, {"conn_id", "9f2c4a1b7d3e5f60"}, {"request_id", "req-123456"},
          {"action", "read"},      {"ok", true},                   {"duration_ms", 0.123},
          {"anomaly", false},      {"error_code", nullptr},         {"schema_version", 1}};
}

// Enqueue from 8 producers while the writer thread drains to disk, with the
// default queue limit. Reported per record; "dropped" counts records the
// full queue refused (a drop is cheaper than a push, so watch it).
void BM_EnqueueFromThreads(benchmark::State& state) {
  static std::unique_ptr<qel::telemetry::JsonWriter> writer;
  static std::string dir;
  if (state.thread_index() == 0) {
    dir = make_temp_dir();
    writer = std::make_unique<qel::telemetry::JsonWriter>(dir, 8192, 64, 1, nullptr);
    writer->start();
  }
  const nlohmann::json prototype = request_record(state.thread_index());
  for (auto _ : state) {
    nlohmann::json record = prototype;
    benchmark::DoNotOptimize(writer->enqueue("requests", std::move(record)));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    writer->stop();
    state.counters["dropped"] = static_cast<double>(writer->dropped());
    writer.reset();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_EnqueueFromThreads)->Threads(8)->UseRealTime();

// The same producers with a queue large enough never to drop and no writer
// thread: the bare cost of one push under contention.
void BM_EnqueueNoDrain(benchmark::State& state) {
  static std::unique_ptr<qel::telemetry::JsonWriter> writer;
  if (state.thread_index() == 0) {
    writer = std::make_unique<qel::telemetry::JsonWriter>("/nonexistent", 1 << 30, 16, 1, nullptr);
  }
  const nlohmann::json prototype = request_record(state.thread_index());
  for (auto _ : state) {
    nlohmann::json record = prototype;
    benchmark::DoNotOptimize(writer->enqueue("requests", std::move(record)));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) writer.reset();
}
BENCHMARK(BM_EnqueueNoDrain)->Threads(8)->Iterations(50000)->UseRealTime();

// Sustained lines per second to disk: queue a batch, then stop() drains it.
void BM_WriterLinesToDisk(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  const std::string dir = make_temp_dir();
  for (auto _ : state) {
    qel::telemetry::JsonWriter writer(dir, static_cast<std::int32_t>(lines), 1024, 1, nullptr);
    for (std::int64_t i = 0; i < lines; ++i) writer.enqueue("requests", request_record(i));
    writer.start();
    writer.stop();
  }
  state.SetItemsProcessed(state.iterations() * lines);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriterLinesToDisk)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One counter add on the request path, from 8 threads on one cache line.
void BM_MetricsCounterAdd(benchmark::State& state) {
  static qel::telemetry::MetricsCollector metrics;
  for (auto _ : state) metrics.reads.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsCounterAdd)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
