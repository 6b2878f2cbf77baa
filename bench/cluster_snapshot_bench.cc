// The cluster snapshot over 10k and 100k blocks, from the manifest cache and
// by walking the blocks directory. The blocks are written straight to a
// scratch directory (bodies and manifest files, not flushed) once per size.
// Counters: blocks_per_s, and vs_raw_hash: the snapshot's rate as a fraction
// of a raw floor, one SHA3-256 over each block's listing fields.

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "storage/block_layout.h"
#include "storage/cluster_snapshot.h"
#include "storage/content_hash.h"
#include "storage/folder_summary.h"
#include "storage/record_json.h"
#include "storage/store_context.h"

namespace {

using qel::storage::BlockManifest;
using qel::storage::ClusterSnapshot;
using qel::storage::FileOps;
using qel::storage::FolderSummary;
using qel::storage::StoreContext;
using qel::storage::StoreSettings;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One scratch store per block count, kept for the whole run.
struct Store {
  fs::path dir;
  std::vector<BlockManifest> manifests;
  double raw_hash_s = 0;  // hashing each block's listing text once
  ~Store() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// `count` blocks spread over all 256 folders, or all in folder "ab".
std::unique_ptr<Store> make_store(std::size_t count, bool one_folder = false) {
  auto store = std::make_unique<Store>();
  std::string pattern = (fs::temp_directory_path() / "qel-snapshot-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return store;
  store->dir = pattern;
  const std::string blocks_dir = (store->dir / "blocks").string();
  for (std::size_t i = 0; i < count; ++i) {
    char id[17];
    if (one_folder) {
      std::snprintf(id, sizeof id, "ab%014zx", i % 0x100000000000000);
    } else {
      std::snprintf(id, sizeof id, "%02zx%014zx", i % 256, i % 0x100000000000000);
    }
    const std::string body = "block " + std::to_string(i);
    BlockManifest m;
    m.exists = true;
    m.block_id = id;
    m.generation = 1;
    m.last_commit_id = qel::storage::sha3_256_hex(std::string_view(body + "commit"));
    m.sync_status = "ok";
    qel::storage::recompute_linear_hashes(m, qel::storage::Bytes(body.begin(), body.end()));
    const fs::path path = qel::storage::block_body_path(blocks_dir, id);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << body;
    std::ofstream(qel::storage::manifest_path(path), std::ios::binary)
        << qel::storage::manifest_to_json(m).dump();
    store->manifests.push_back(std::move(m));
  }
  auto t0 = Clock::now();
  for (const auto& m : store->manifests) {
    benchmark::DoNotOptimize(qel::storage::sha3_256_hex(
        std::string_view(m.block_id + "|" + m.content_hash + "|" + m.state_hash)));
  }
  store->raw_hash_s = std::chrono::duration<double>(Clock::now() - t0).count();
  return store;
}

Store& store_of(std::size_t count, bool one_folder = false) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Store>> stores;
  auto& slot = stores[{count, one_folder}];
  if (!slot) slot = make_store(count, one_folder);
  return *slot;
}

void BM_ClusterSnapshot(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool cache = state.range(1) != 0;
  Store& store = store_of(count);
  StoreSettings settings;
  settings.blocks_dir = (store.dir / "blocks").string();
  settings.data_dir = (store.dir / "data").string();
  settings.metadata_index = cache;
  StoreContext context(settings, nullptr, FileOps::posix());
  if (cache) {
    for (const auto& m : store.manifests) {
      context.cache_manifest(m, qel::storage::block_body_path(settings.blocks_dir, m.block_id));
    }
  }
  for (auto _ : state) {
    auto reply = ClusterSnapshot::of_store(context);
    if (reply["blocks_total"] != count) {
      state.SkipWithError("snapshot missed blocks");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.counters["blocks_per_s"] = benchmark::Counter(
      static_cast<double>(count * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["vs_raw_hash"] = benchmark::Counter(
      store.raw_hash_s * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ClusterSnapshot)
    ->ArgNames({"blocks", "cache"})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The process's peak resident size so far.
double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The summary of one folder of 65,536 blocks from the cache, listed whole
// (limit 0: no limit) or under the 16 MiB limit of a peer's reply, which
// this folder passes: the summary then stops gathering listings there.
// Counters: vs_whole, the call's rate as a multiple of the whole listing's
// (measured in the same run, after the loop); peak_rss_growth_mib, how far
// the loop raised the process's peak resident size (run one case alone with
// --benchmark_filter to read it).
void BM_FolderSummary(benchmark::State& state) {
  constexpr std::size_t kBlocks = 65536;
  const auto limit = static_cast<std::size_t>(state.range(0));
  Store& store = store_of(kBlocks, /*one_folder=*/true);
  StoreSettings settings;
  settings.blocks_dir = (store.dir / "blocks").string();
  settings.data_dir = (store.dir / "data").string();
  settings.metadata_index = true;
  StoreContext context(settings, nullptr, FileOps::posix());
  for (const auto& m : store.manifests) {
    context.cache_manifest(m, qel::storage::block_body_path(settings.blocks_dir, m.block_id));
  }
  const auto summary = [&](std::size_t max_bytes) {
    return FolderSummary::of_store(context, "ab", max_bytes == 0 ? FolderSummary::kUnlimited
                                                                 : max_bytes);
  };
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    auto reply = summary(limit);
    const bool expected = limit == 0 ? reply["blocks_count"] == kBlocks
                                     : reply["error"] == "PAYLOAD_TOO_LARGE";
    if (!expected) {
      state.SkipWithError("unexpected summary");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  // Read before the baseline below, which lists the whole folder.
  state.counters["peak_rss_growth_mib"] = peak_rss_mib() - rss_before;
  const auto whole_start = Clock::now();
  const auto whole = summary(0);
  const double whole_s = std::chrono::duration<double>(Clock::now() - whole_start).count();
  if (whole["blocks"].size() != kBlocks) {
    state.SkipWithError("the whole listing missed blocks");
    return;
  }
  state.counters["vs_whole"] = benchmark::Counter(
      whole_s * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FolderSummary)
    ->ArgNames({"limit"})
    ->Arg(0)
    ->Arg(16 * 1024 * 1024 - 4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
