// Block store throughput against the machine's own limits on the same bytes:
// every store benchmark also reports its rate as a ratio of raw SHA3-256 of
// the payload ("x_sha3") and of a raw durable replace of the payload (temp
// write + fsync + rename + directory fsync, "x_raw_durable"). Writes also
// report their rate against a raw program doing six such replaces in series
// ("x_six_replaces", what a commit writes: chunk, staged record, body,
// manifest, applied record, outbox record) and four ("x_four_rounds", the
// dependent steps a commit cannot overlap), and the flushes and renames one
// write makes at the file-operations seam.

#include <fcntl.h>
#include <time.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "storage/block_store.h"
#include "storage/content_hash.h"
#include "storage/storage_config.h"

namespace {

namespace fs = std::filesystem;
using qel::storage::BlockStore;
using qel::storage::Bytes;

fs::path make_scratch() {
  std::string pattern = (fs::temp_directory_path() / "qel-store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

Bytes payload(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

std::string block_id(int n) {
  char id[17];
  std::snprintf(id, sizeof id, "%016x", n);
  return id;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the calling thread: other processes' load does not count.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Bytes per second of `work` repeated for about a quarter of a second.
template <typename Work>
double measure_rate(std::size_t bytes_per_run, Work work) {
  auto start = std::chrono::steady_clock::now();
  std::size_t runs = 0;
  do {
    work();
    ++runs;
  } while (seconds_since(start) < 0.25);
  return static_cast<double>(runs * bytes_per_run) / seconds_since(start);
}

// The machine's limits for one payload size, measured once per process.
struct Baseline {
  double sha3 = 0;
  double raw_durable = 0;
};

Baseline baseline_for(std::size_t size) {
  static std::mutex mutex;
  static std::map<std::size_t, Baseline> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  Bytes bytes = payload(size, 7);
  Baseline b;
  b.sha3 = measure_rate(size, [&] { benchmark::DoNotOptimize(qel::storage::sha3_256_hex(bytes)); });
  fs::path dir = make_scratch();
  fs::path target = dir / "target";
  fs::path tmp = dir / "target.tmp";
  b.raw_durable = measure_rate(size, [&] {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), target.c_str());
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
  });
  fs::remove_all(dir);
  cache[size] = b;
  return b;
}

// The calls that make a write durable, counted at the seam.
struct SeamCounts {
  std::atomic<long> fsyncs{0};
  std::atomic<long> renames{0};
};

qel::storage::FileOps counting_ops(SeamCounts& counts) {
  auto ops = qel::storage::FileOps::posix();
  ops.fsync = [&counts, real = ops.fsync](int fd) {
    ++counts.fsyncs;
    return real(fd);
  };
  ops.rename = [&counts, real = ops.rename](const char* from, const char* to) {
    ++counts.renames;
    return real(from, to);
  };
  return ops;
}

// A store on a scratch directory with two I/O threads and a file pool of
// four, as the node runs by default.
class BenchStore {
 public:
  explicit BenchStore(bool group_fsync, qel::storage::FileOps ops = qel::storage::FileOps::posix(),
                      const std::function<void(qel::StorageConfig&)>& configure = {})
      : root_(make_scratch()), pool_(4), guard_(io_.get_executor()) {
    config_.blocks_dir = (root_ / "blocks").string();
    config_.data_dir = (root_ / "data").string();
    config_.max_block_bytes = 4 * 1024 * 1024;
    config_.group_fsync = group_fsync;
    if (configure) configure(config_);
    store_ = std::make_unique<BlockStore>(io_, pool_, config_, 4096, nullptr, false, 256, nullptr,
                                          std::move(ops));
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }
  ~BenchStore() {
    guard_.reset();
    pool_.join();
    io_.stop();
    for (auto& t : io_threads_) t.join();
    store_.reset();
    fs::remove_all(root_);
  }
  BlockStore& store() { return *store_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  qel::StorageConfig config_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> io_threads_;
  std::unique_ptr<BlockStore> store_;
};

void report_ratios(benchmark::State& state, std::size_t size, std::size_t bytes_total,
                   double elapsed) {
  Baseline b = baseline_for(size);
  double rate = static_cast<double>(bytes_total) / elapsed;
  state.counters["x_sha3"] = rate / b.sha3;
  state.counters["x_raw_durable"] = rate / b.raw_durable;
}

// Args: payload size, concurrent callers, group fsync (0/1). Each caller
// writes its own block; one iteration is one write from every caller.
void BM_StoreWrite(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int callers = static_cast<int>(state.range(1));
  SeamCounts counts;
  BenchStore bench(state.range(2) != 0, counting_ops(counts));
  std::vector<Bytes> bodies;
  for (int c = 0; c < callers; ++c) bodies.push_back(payload(size, static_cast<unsigned>(c)));
  std::size_t written = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::future<bool>> done;
    for (int c = 0; c < callers; ++c) {
      auto promise = std::make_shared<std::promise<bool>>();
      done.push_back(promise->get_future());
      bench.store().write_with_defaults(block_id(c), bodies[c], [promise](auto r) {
        promise->set_value(r.ok);
      });
    }
    for (auto& d : done) {
      if (!d.get()) state.SkipWithError("write failed");
    }
    written += size * static_cast<std::size_t>(callers);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(written));
  const double elapsed = seconds_since(start);
  report_ratios(state, size, written, elapsed);
  const double rate = static_cast<double>(written) / elapsed;
  state.counters["x_six_replaces"] = rate / (baseline_for(size).raw_durable / 6);
  state.counters["x_four_rounds"] = rate / (baseline_for(size).raw_durable / 4);
  const double writes = static_cast<double>(state.iterations()) * callers;
  state.counters["fsyncs_per_write"] = static_cast<double>(counts.fsyncs) / writes;
  state.counters["renames_per_write"] = static_cast<double>(counts.renames) / writes;
}

void write_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {4 << 10, 64 << 10, 1 << 20, 4 << 20}) {
    for (std::int64_t callers : {1, 16, 64}) {
      for (std::int64_t group : {0, 1}) b->Args({size, callers, group});
    }
  }
  b->ArgNames({"bytes", "callers", "group_fsync"})->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_StoreWrite)->Apply(write_args);

// Whole reads of one block by 1 or 16 concurrent callers.
void BM_StoreRead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int callers = static_cast<int>(state.range(1));
  BenchStore bench(false);
  if (!bench.store().do_write(block_id(1), payload(size, 1), {}).ok) state.SkipWithError("setup");
  std::size_t read = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::future<bool>> done;
    for (int c = 0; c < callers; ++c) {
      auto promise = std::make_shared<std::promise<bool>>();
      done.push_back(promise->get_future());
      bench.store().read(block_id(1), [promise](auto r) { promise->set_value(r.ok); });
    }
    for (auto& d : done) {
      if (!d.get()) state.SkipWithError("read failed");
    }
    read += size * static_cast<std::size_t>(callers);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(read));
  report_ratios(state, size, read, seconds_since(start));
}
BENCHMARK(BM_StoreRead)
    ->ArgsProduct({{4 << 10, 64 << 10, 1 << 20, 4 << 20}, {1, 16}})
    ->ArgNames({"bytes", "callers"})
    ->UseRealTime();

// 64 KiB range reads at spread offsets of a 4 MiB block.
void BM_StoreReadRange(benchmark::State& state) {
  const std::size_t block = 4 << 20;
  const auto length = static_cast<std::uint64_t>(state.range(0));
  BenchStore bench(false);
  if (!bench.store().do_write(block_id(1), payload(block, 1), {}).ok) state.SkipWithError("setup");
  std::uint64_t offset = 0;
  std::size_t read = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::promise<bool> done;
    bench.store().read_range(block_id(1), offset, length,
                             [&done](auto r) { done.set_value(r.ok); });
    if (!done.get_future().get()) state.SkipWithError("range read failed");
    offset = (offset + 1234567) % (block - length);
    read += length;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(read));
  report_ratios(state, length, read, seconds_since(start));
}
BENCHMARK(BM_StoreReadRange)->Arg(4 << 10)->Arg(64 << 10)->ArgName("bytes")->UseRealTime();

// The store's own work for one 1 MiB change, flushes skipped, so what is
// left is mostly hashing and copying. Each change runs on the calling
// thread: "body_hashes" is its thread CPU time in raw SHA3-256 passes over
// its 1 MiB body, timed the same way in the same run. Args: the change (0 write,
// 1 write from a staged file, 2/3/4 a 64 KiB append by rebuild, temporary
// copy, in place onto a block of 1 MiB - 64 KiB written untimed before it).
enum class CpuChange { write = 0, write_from_file, append_rebuild, append_temp_copy, append_in_place };

void BM_StoreCommitCpu(benchmark::State& state) {
  const auto change = static_cast<CpuChange>(state.range(0));
  const std::size_t size = 1 << 20;
  const std::size_t tail = 64 << 10;
  auto ops = qel::storage::FileOps::posix();
  ops.fsync = [](int) { return 0; };
  BenchStore bench(false, ops, [change](qel::StorageConfig& config) {
    config.append_fast_path = change == CpuChange::append_temp_copy;
    config.true_append_fast_path = change == CpuChange::append_in_place;
  });
  const Bytes body = payload(size, 5);
  const Bytes base(body.begin(), body.end() - static_cast<std::ptrdiff_t>(tail));
  const Bytes appended(body.end() - static_cast<std::ptrdiff_t>(tail), body.end());
  const fs::path staged = bench.root() / "staged";
  int n = 0;
  double spent = 0;  // CPU seconds in the changes themselves
  const int passes = 20;
  double pass = thread_cpu_seconds();
  for (int i = 0; i < passes; ++i) benchmark::DoNotOptimize(qel::storage::sha3_256_hex(body));
  pass = (thread_cpu_seconds() - pass) / passes;
  for (auto _ : state) {
    const std::string id = block_id(n++ % 64);
    bool ok = false;
    std::uint64_t new_size = 0;
    switch (change) {
      case CpuChange::write: {
        const double start = thread_cpu_seconds();
        auto r = bench.store().do_write(id, body, {});
        spent += thread_cpu_seconds() - start;
        ok = r.ok && !r.commit.duplicate;
        new_size = r.commit.new_size;
        break;
      }
      case CpuChange::write_from_file: {
        state.PauseTiming();
        FILE* f = std::fopen(staged.c_str(), "wb");
        const bool staged_ok = f != nullptr && std::fwrite(body.data(), 1, size, f) == size;
        if (f != nullptr) std::fclose(f);
        state.ResumeTiming();
        const double start = thread_cpu_seconds();
        auto r = bench.store().do_write_from_file(id, staged.string(), size, {});
        spent += thread_cpu_seconds() - start;
        ok = staged_ok && r.ok && !r.commit.duplicate;
        new_size = r.commit.new_size;
        break;
      }
      default: {
        state.PauseTiming();
        const bool base_ok = bench.store().do_write(id, base, {}).ok;
        state.ResumeTiming();
        const double start = thread_cpu_seconds();
        auto r = bench.store().do_append(id, appended, qel::storage::CommitOptions{});
        spent += thread_cpu_seconds() - start;
        ok = base_ok && r.ok && !r.commit.duplicate;
        new_size = r.new_size;
        break;
      }
    }
    if (!ok || new_size != size) {
      state.SkipWithError("change failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["cpu_ms"] = spent / static_cast<double>(state.iterations()) * 1e3;
  state.counters["body_hashes"] = spent / static_cast<double>(state.iterations()) / pass;
}
BENCHMARK(BM_StoreCommitCpu)
    ->DenseRange(0, 4)
    ->ArgName("change")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The limits themselves, for the record.
void BM_RawSha3(benchmark::State& state) {
  Bytes bytes = payload(static_cast<std::size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(qel::storage::sha3_256_hex(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawSha3)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->ArgName("bytes");

}  // namespace

BENCHMARK_MAIN();
