// Merkle cache rebuild over trees of block files in the block store's
// nested layout (b0b1/b2b3/.../b12b13/b14.b15, each with its manifest).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "telemetry/merkle_roots.h"

namespace {

namespace fs = std::filesystem;

std::string block_id(std::uint64_t n, bool spread) {
  // Spread: ids scattered like random ones (one directory chain per block).
  // Dense: 256 blocks share each leaf directory.
  const std::uint64_t v = spread ? n * 0x9E3779B97F4A7C15ull : n;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, "0123456789", 10);
    ::close(fd);
  }
}

struct Tree {
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  std::string root;
  std::string blocks() const { return root + "/blocks"; }
  std::string data() const { return root + "/data"; }
};

// Trees are built once per size and layout, kept for the whole run and
// removed at exit. (100k spread ids would make about 600k directories, too
// many for a shared machine; the spread layout is measured at 10k.)
const Tree& tree_of(std::int64_t count, bool spread) {
  static std::map<std::pair<std::int64_t, bool>, Tree> trees;
  auto [it, inserted] = trees.try_emplace({count, spread});
  if (!inserted) return it->second;
  std::string pattern = (fs::temp_directory_path() / "qel-merkle-bench-XXXXXX").string();
  it->second.root = ::mkdtemp(pattern.data()) ? pattern : std::string();
  for (std::int64_t n = 0; n < count; ++n) {
    const std::string id = block_id(static_cast<std::uint64_t>(n), spread);
    std::string dir = it->second.blocks();
    for (int i = 0; i < 14; i += 2) dir += "/" + id.substr(i, 2);
    fs::create_directories(dir);
    const std::string body = dir + "/" + id[14] + "." + id[15];
    touch(body);
    touch(body + ".manifest");
  }
  return it->second;
}

void BM_RebuildMerkleRoots(benchmark::State& state) {
  const Tree& tree = tree_of(state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qel::storage::rebuild_merkle_roots(tree.blocks(), tree.data()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["roots_file_mb"] =
      static_cast<double>(fs::file_size(tree.data() + "/cache/merkle_roots.json")) / 1048576.0;
}
BENCHMARK(BM_RebuildMerkleRoots)
    ->ArgNames({"blocks", "spread"})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
