// Relay calls per second over kept-alive pooled connections against a
// one-shot TLS connection per call, to the relay double on loopback, at 1,
// 16 and 64 calls in flight. Reports TLS handshakes per call and, at the
// end, the pooled/one-shot throughput ratio for each concurrency.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "relay/relay_client.h"
#include "tests/relay/relay_test_loop.h"
#include "tests/support/relay_double.h"

namespace {

using qel::relay::RelayClient;
using qel::relay::RelayResult;

// Shared by all runs. Members are destroyed in reverse order: the loop first, then the relay, then
// the directory.
struct Environment {
  Environment() {
    qel::test::RelayDoubleOptions options;
    options.approve_all = true;
    options.threads = 2;
    relay = std::make_unique<qel::test::RelayDouble>(options);
    // A non-empty result means the relay did not start, and no run could measure anything.
    if (!relay->start().empty()) std::abort();
  }
  qel::test::TempDir dir;
  std::unique_ptr<qel::test::RelayDouble> relay;
  qel::test::ClientLoop loop;
};

// Built on the first call and kept until exit, so every run talks to the same relay.
Environment& environment() {
  static Environment env;
  return env;
}

std::mutex rates_mutex;
// The library may call a benchmark several times with growing iteration counts; each call
// overwrites the entry, so the last one stays.
std::map<std::pair<bool, int>, double> rates;  // (pooled, in flight) -> calls/s

// Starts `count` calls at once and waits for all of them.
void run_batch(RelayClient& client, int count, std::uint64_t& failures) {
  std::mutex mutex;
  std::condition_variable all_done;
  // Set to the full count before the first call starts, so an early reply cannot bring it to zero
  // too soon.
  int left = count;
  for (int i = 0; i < count; ++i) {
    client.verify_nonce({{"protocol", "v3"}, {"nonce_id", "bench"}, {"scope", "read"}},
                        [&](RelayResult result) {
                          // Guards `left` and `failures`. Notifying under the lock keeps run_batch
                          // from returning, and destroying the condition variable, before the
                          // notification is made.
                          std::lock_guard lock(mutex);
                          if (!result.ok) ++failures;
                          if (--left == 0) all_done.notify_one();
                        });
  }
  std::unique_lock lock(mutex);
  // The predicate covers replies that all came before this wait, as well as spurious wakeups.
  all_done.wait(lock, [&] { return left == 0; });
}

void BM_RelayCalls(benchmark::State& state) {
  const bool pooled = state.range(0) != 0;
  const int in_flight = static_cast<int>(state.range(1));
  Environment& env = environment();
  qel::RelayConfig config = qel::test::relay_config_for(env.relay->url(), env.dir);
  config.http_pool_enabled = pooled;
  config.pool_size = 4;
  config.max_retries = 0;
  RelayClient client(env.loop.io, config, nullptr, nullptr);
  std::uint64_t failures = 0;
  run_batch(client, in_flight, failures);  // warm the pool's connections
  failures = 0;
  // The relay's counter runs on across runs, so only the difference counts. Taken after the
  // warm-up, it leaves out the handshakes made there.
  const std::uint64_t handshakes_before = env.relay->tls_handshakes();
  std::uint64_t calls = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run_batch(client, in_flight, failures);
    // One iteration is a whole batch: 10 iterations at 64 in flight are 640 calls.
    calls += static_cast<std::uint64_t>(in_flight);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t handshakes = env.relay->tls_handshakes() - handshakes_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.counters["handshakes_per_call"] =
      calls ? static_cast<double>(handshakes) / static_cast<double>(calls) : 0;
  state.counters["failures"] = static_cast<double>(failures);
  std::lock_guard lock(rates_mutex);
  rates[{pooled, in_flight}] = seconds > 0 ? static_cast<double>(calls) / seconds : 0;
}

// Six runs in all. Real time is needed because the benchmark thread mostly sleeps in run_batch,
// and its CPU time would say little about throughput.
BENCHMARK(BM_RelayCalls)
    ->ArgNames({"pooled", "in_flight"})
    ->ArgsProduct({{0, 1}, {1, 16, 64}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\npooled / one-shot throughput:\n");
  // These values must match the in_flight arguments registered above.
  for (int in_flight : {1, 16, 64}) {
    const auto pooled = rates.find({true, in_flight});
    const auto one_shot = rates.find({false, in_flight});
    // A pair is missing when a command-line filter left out one of its runs; a zero rate cannot be
    // divided by.
    if (pooled == rates.end() || one_shot == rates.end() || one_shot->second <= 0) continue;
    std::printf("  in_flight=%-3d pooled %9.0f calls/s, one-shot %9.0f calls/s, ratio %.2fx\n",
                in_flight, pooled->second, one_shot->second, pooled->second / one_shot->second);
  }
  return 0;
}
