// Raw baselines for one durable 4 KiB block write, without the node: the
// same files a commit writes (payload chunk, staged record, body, manifest,
// applied record, outbox record, in the same directory layout), made durable
// with plain POSIX calls.
//   --mode six:  six atomic replaces in series, each write temp, fsync,
//                rename, fsync directory (what the commit path did first);
//   --mode four: the fewest dependent durable rounds the format allows
//                (chunk + staged record, body, manifest, applied + outbox
//                record), each round writing its temporary files, flushing
//                them side by side, renaming, then flushing its directories
//                side by side.
// N writers (each its own block) run for a fixed time; the line printed has
// the rate and the latency percentiles, after checking that every file of
// every writer's last write is there with its full length.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/durable_rounds.h"

namespace {

namespace fs = std::filesystem;
using qel::bench::File;
using Clock = std::chrono::steady_clock;

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "four";
  fs::path dir = "/tmp/durable-rounds";
  unsigned writers = 1;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--mode") mode = argv[i + 1];
    else if (arg == "--dir") dir = argv[i + 1];
    else if (arg == "--connections") writers = std::stoul(argv[i + 1]);
    else if (arg == "--seconds") seconds = std::stod(argv[i + 1]);
    else {
      std::cerr << "usage: durable_rounds --mode six|four --dir D --connections N --seconds S\n";
      return 2;
    }
  }
  if (mode != "six" && mode != "four") {
    std::cerr << "durable_rounds: --mode is six or four\n";
    return 2;
  }
  constexpr std::size_t kBlockBytes = 4096;
  std::vector<char> bytes(kBlockBytes, 'x');
  std::vector<std::vector<std::vector<File>>> plans;
  for (unsigned w = 0; w < writers; ++w) {
    plans.push_back(qel::bench::block_write_plan(dir, w, kBlockBytes));
  }
  ::sync();

  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::vector<double> latencies_us;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      qel::bench::Helper helper;
      std::vector<double> mine;
      while (!failed && Clock::now() < end) {
        auto t0 = Clock::now();
        bool ok = mode == "six" ? qel::bench::six_replaces(plans[w], bytes)
                                  : qel::bench::four_rounds(plans[w], bytes, helper);
        if (!ok) failed = true;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard<std::mutex> lock(mutex);
      latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  if (failed) {
    std::cerr << "durable_rounds: a file operation failed\n";
    return 1;
  }
  // The work was done: every file of every writer is there with the length
  // its last write gave it (the record is written twice).
  std::map<fs::path, std::size_t> last_size;
  for (const auto& plan : plans) {
    for (const auto& round : plan) {
      for (const auto& file : round) last_size[file.target] = file.size;
    }
  }
  for (const auto& [target, size] : last_size) {
    std::error_code ec;
    if (fs::file_size(target, ec) != size || ec) {
      std::cerr << "durable_rounds: " << target << " is missing or short\n";
      return 1;
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  std::printf("mode=%s connections=%u ops=%zu ops_per_sec=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f\n",
              mode.c_str(), writers, latencies_us.size(), latencies_us.size() / seconds,
              percentile(latencies_us, 0.5) / 1000, percentile(latencies_us, 0.9) / 1000,
              percentile(latencies_us, 0.99) / 1000);
  return 0;
}
