// Large-store tool for bench/scale_bench.sh.
//
//   scale_store build DIR N [THREADS]
//     Writes N blocks into DIR/blocks and DIR/data the way the node writes
//     them (body, manifest, journal record, outbox record, payload chunk),
//     through the block writer itself. Flushes are skipped while loading and
//     the whole store is synced once at the end. Block ids are scattered like
//     random ones, so each block has its own chain of directories.
//
//   scale_store measure DIR
//     Times, in this process, the work that grows with the store: a merkle
//     rebuild (and this process's peak RSS during it), the block count read
//     of the roots file, a health tick, the cluster snapshot and one folder
//     summary. Prints one key=value line; every figure is checked to have
//     done the real work (block counts), else the tool exits 1.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "storage/block_writer.h"
#include "storage/cluster_snapshot.h"
#include "storage/folder_summary.h"
#include "storage/store_context.h"
#include "telemetry/health_reporter.h"
#include "telemetry/json_writer.h"
#include "telemetry/merkle_roots.h"
#include "telemetry/merkle_total_blocks.h"
#include "telemetry/metrics_collector.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::string block_id(std::uint64_t n) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(splitmix64(n)));
  // Meta-zone ids ("fffc...") carry a chain link; keep the store plain.
  if (std::string_view(text, 4) == "fffc") text[3] = '0';
  return text;
}

qel::storage::StoreSettings settings_of(const std::string& dir) {
  qel::storage::StoreSettings settings;
  settings.blocks_dir = dir + "/blocks";
  settings.data_dir = dir + "/data";
  return settings;
}

// VmRSS or VmHWM of this process in KiB.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return -1;
}

// Resets VmHWM to the current RSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int build(const std::string& dir, std::uint64_t count, unsigned threads) {
  qel::storage::FileOps ops = qel::storage::FileOps::posix();
  ops.fsync = [](int) { return 0; };  // one sync at the end instead
  qel::storage::StoreContext context(settings_of(dir), nullptr, ops);
  fs::create_directories(dir + "/blocks");
  fs::create_directories(dir + "/data");
  std::atomic<std::uint64_t> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      qel::storage::BlockWriter writer(context);
      for (std::uint64_t n = next++; n < count; n = next++) {
        // Small bodies of varying length, different for every block.
        const std::string text = "block " + std::to_string(n) + std::string(n % 97, 'x');
        const qel::storage::Bytes body(text.begin(), text.end());
        if (!writer.do_write(block_id(n), body, qel::storage::CommitOptions{}).ok) ++failed;
        if (n % 100000 == 99999) {
          std::cerr << "scale_store: " << n + 1 << " blocks, " << seconds_since(start) << " s"
                    << std::endl;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double write_s = seconds_since(start);
  ::sync();
  std::printf("built blocks=%llu failed=%llu write_s=%.1f sync_s=%.1f\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(failed.load()),
              write_s, seconds_since(start) - write_s);
  return failed.load() == 0 ? 0 : 1;
}

int measure(const std::string& dir) {
  const auto settings = settings_of(dir);
  bool ok = true;

  // Merkle rebuild: time and this process's peak RSS over it.
  const long rss_before_kib = status_kib("VmRSS:");
  reset_peak_rss();
  auto start = Clock::now();
  ok &= qel::storage::rebuild_merkle_roots(settings.blocks_dir, settings.data_dir);
  const double rebuild_s = seconds_since(start);
  const long rebuild_peak_kib = status_kib("VmHWM:");
  const std::string roots_path = settings.data_dir + "/cache/merkle_roots.json";
  std::error_code ec;
  const auto roots_bytes = fs::file_size(roots_path, ec);

  // The count read after the file changed (the merkle cache thread's work).
  qel::telemetry::MerkleTotalBlocks total_blocks(settings.data_dir);
  start = Clock::now();
  total_blocks.refresh();
  const double count_read_ms = seconds_since(start) * 1e3;
  const std::int64_t blocks = total_blocks.value();
  ok &= blocks > 0;

  // One health tick, from the reporter's first call to its end.
  double health_tick_ms = 0;
  {
    boost::asio::io_context io;
    qel::telemetry::MetricsCollector metrics;
    const std::string json_dir = dir + "/telemetry";
    qel::telemetry::JsonWriter writer(json_dir, 100, 16, 2, nullptr);
    writer.start();
    Clock::time_point tick_start;
    qel::telemetry::HealthReporter reporter(
        io, &metrics, &writer, 1,
        [&tick_start] {
          tick_start = Clock::now();
          return qel::telemetry::LoadStats{};
        },
        "scale", nullptr, [&total_blocks] { return total_blocks.value(); }, json_dir, {});
    reporter.start();
    io.run_one();
    health_tick_ms = seconds_since(tick_start) * 1e3;
    reporter.stop();
    io.run();
    writer.stop();
    std::ifstream in(json_dir + "/host_stats.json");
    const auto stats = nlohmann::json::parse(in, nullptr, false);
    ok &= !stats.is_discarded() && stats["all_time"]["total_blocks"] == blocks;
  }

  // Cluster snapshot and one folder summary, straight from the store.
  qel::storage::StoreContext context(settings, nullptr, qel::storage::FileOps::posix());
  start = Clock::now();
  const auto snapshot = qel::storage::ClusterSnapshot::of_store(context);
  const double snapshot_s = seconds_since(start);
  ok &= snapshot.value("blocks_total", std::int64_t{-1}) == blocks;
  start = Clock::now();
  const auto folder = qel::storage::FolderSummary::of_store(context, "a7");
  const double folder_ms = seconds_since(start) * 1e3;
  ok &= folder.contains("blocks") && !folder["blocks"].empty();

  std::printf(
      "blocks=%lld roots_mib=%.1f rebuild_s=%.2f rebuild_peak_rss_mib=%.1f rss_before_mib=%.1f "
      "count_read_ms=%.2f health_tick_ms=%.2f cluster_snapshot_s=%.2f folder_summary_ms=%.1f "
      "folder_blocks=%zu\n",
      static_cast<long long>(blocks), static_cast<double>(roots_bytes) / 1048576.0, rebuild_s,
      static_cast<double>(rebuild_peak_kib) / 1024.0, static_cast<double>(rss_before_kib) / 1024.0,
      count_read_ms, health_tick_ms, snapshot_s, folder_ms,
      folder.contains("blocks") ? folder["blocks"].size() : std::size_t{0});
  if (!ok) std::cerr << "scale_store: a measurement did not do the real work" << std::endl;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "build") {
    const unsigned threads = args.size() >= 4 ? static_cast<unsigned>(std::stoul(args[3])) : 4;
    return build(args[1], std::stoull(args[2]), threads);
  }
  if (args.size() == 2 && args[0] == "measure") return measure(args[1]);
  std::cerr << "usage: scale_store build DIR N [THREADS] | scale_store measure DIR" << std::endl;
  return 2;
}
