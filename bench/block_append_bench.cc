// Appends through each path (rebuild, temporary copy, in place) to one block
// and round-robin over many blocks, against the machine's raw limits on the
// same bytes: SHA3-256 of the payload, and a raw durable append (write +
// fsync of one file). Counters:
//   vs_raw_sha3    store appends/s as a fraction of raw payload hashes/s
//   vs_raw_append  store appends/s as a fraction of raw write+fsync appends/s

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "storage/block_append.h"
#include "storage/content_hash.h"
#include "storage/store_context.h"

namespace {

using qel::storage::BlockAppend;
using qel::storage::Bytes;
using qel::storage::CommitOptions;
using qel::storage::FileOps;
using qel::storage::StoreContext;
using qel::storage::StoreSettings;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBlockCap = 4u << 20;  // move to a fresh block past this
constexpr int kManyBlocks = 64;

fs::path make_scratch() {
  std::string pattern = (fs::temp_directory_path() / "qel-append-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

struct RawLimits {
  double sha3_s = 0;    // seconds per payload hash
  double append_s = 0;  // seconds per write + fsync append
};

// Measured once per payload size, in the same run as the store figures.
const RawLimits& raw_limits(std::size_t size) {
  static std::map<std::size_t, RawLimits> cache;
  auto found = cache.find(size);
  if (found != cache.end()) return found->second;
  RawLimits limits;
  const Bytes payload(size, 0x5a);
  const int hashes = 2000;
  auto t0 = Clock::now();
  for (int i = 0; i < hashes; ++i) {
    benchmark::DoNotOptimize(qel::storage::sha3_256_hex(payload));
  }
  limits.sha3_s = std::chrono::duration<double>(Clock::now() - t0).count() / hashes;

  const fs::path dir = make_scratch();
  const int appends = 50;
  const int fd = ::open((dir / "raw").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  t0 = Clock::now();
  for (int i = 0; i < appends && fd >= 0; ++i) {
    if (::write(fd, payload.data(), payload.size()) < 0 || ::fsync(fd) != 0) break;
  }
  limits.append_s = std::chrono::duration<double>(Clock::now() - t0).count() / appends;
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return cache.emplace(size, limits).first->second;
}

enum Path { kRebuild = 0, kTempCopy = 1, kInPlace = 2 };

void BM_Append(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto path = static_cast<Path>(state.range(1));
  const bool many = state.range(2) != 0;
  const RawLimits& raw = raw_limits(size);

  const fs::path dir = make_scratch();
  StoreSettings settings;
  settings.blocks_dir = (dir / "blocks").string();
  settings.data_dir = (dir / "data").string();
  settings.max_block_bytes = kBlockCap + (1u << 20);
  settings.append_fast_path = path == kTempCopy;
  settings.true_append_fast_path = path == kInPlace;
  settings.metadata_index = true;
  StoreContext context(settings, nullptr, FileOps::posix());
  BlockAppend append(context);

  Bytes payload(size, 0);
  const std::uint64_t blocks = many ? kManyBlocks : 1;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Distinct payloads, so no chunk is shared between appends.
    std::memcpy(payload.data(), &counter, std::min(sizeof counter, size));
    // Round-robin over the blocks; a block past the cap is replaced by a
    // fresh one so the rebuild's cost stays bounded.
    const std::uint64_t generation = (counter / blocks) * size / kBlockCap;
    char id[17];
    std::snprintf(id, sizeof id, "%016llx",
                  static_cast<unsigned long long>(generation * blocks + counter % blocks));
    ++counter;
    auto result = append.run(id, payload, CommitOptions{});
    if (!result.ok) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["raw_sha3_us"] = raw.sha3_s * 1e6;
  state.counters["raw_append_us"] = raw.append_s * 1e6;
  // Rates as fractions of the raw limits: the raw time per op times the
  // store's ops per second.
  state.counters["vs_raw_sha3"] =
      benchmark::Counter(raw.sha3_s * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["vs_raw_append"] =
      benchmark::Counter(raw.append_s * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void append_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "path", "many"});
  for (int many : {0, 1}) {
    for (int path : {kRebuild, kTempCopy, kInPlace}) {
      for (int size : {256, 4096, 65536}) b->Args({size, path, many});
    }
  }
}

BENCHMARK(BM_Append)->Apply(append_args)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
