// Write batches through the real node and the relay double (development
// mode, batch validation on): 64 x 4 KiB and 16 x 1 MiB items as binary
// chunk batches (in memory and staged) and as inline base64 batches, against
// the same blocks written one by one with "write". Also SHA3-256 of 1 MiB
// buffers on one core, the ceiling of the node's own hashing. Every run
// checks each reply's status and byte counts. The table after the runs
// gives each batch's rate as a ratio of the one-by-one rate and the 1 MiB
// binary rate as a ratio of the SHA3-256 rate, all from this run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/batch_client.h"
#include "tests/support/node_process.h"

namespace {

using nlohmann::json;
using qel::test::BatchClient;
using qel::test::NodeProcess;

// The values serve as the benchmark's third argument and as indexes into kTransferNames, so both
// lists must keep the same order. Shapes and print_table loop from kOneByOne to kJsonB64, so a new
// transfer belongs between those two.
enum Transfer { kOneByOne = 0, kBinary = 1, kBinaryStaged = 2, kJsonB64 = 3 };
const char* const kTransferNames[] = {"one by one", "binary", "binary staged", "json_b64"};

// MB/s by (item count, item size, transfer); -1 for SHA3-256.
std::map<std::tuple<int, int, int>, double>& rates() {
  static std::map<std::tuple<int, int, int>, double> table;
  return table;
}

// Taken from the running executable's own path, so the result does not depend on the working
// directory.
std::string bin_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// One node per staging mode, started once for the whole run.
struct Node {
  explicit Node(bool staged) : process(bin_dir()) {
    // The largest body in Shapes is 1 << 20 = 1048576 bytes, equal to the chunk setting and half
    // the block setting here. A larger shape needs both looked at.
    const std::string error = process.start(
        {.settings = {{"storage.streaming_write_fast_path", staged ? "true" : "false"},
                      {"storage.relay_batch_validate", "true"},
                      {"storage.max_block_bytes", "2097152"},
                      {"limits.max_chunk_data_bytes", "1048576"}}});
    if (!error.empty()) std::fprintf(stderr, "node start: %s\n", error.c_str());
    if (client.connect(process.ws_port()) != "") std::fprintf(stderr, "connect failed\n");
  }
  // Declared before the client so that it is destroyed after it: the connection goes first, then
  // the process.
  NodeProcess process;
  BatchClient client;
};

// Each slot is filled on first use and kept until exit. Only kBinaryStaged asks for the second
// slot; the other three transfers share the first node and its connection.
Node& node(bool staged) {
  static std::unique_ptr<Node> nodes[2];
  auto& slot = nodes[staged ? 1 : 0];
  if (!slot) slot = std::make_unique<Node>(staged);
  return *slot;
}

// Twelve fixed characters and four hex digits fill the 16 characters before the terminator: index
// 63 gives "00000000bbbb003f". Ids depend on the index alone, so each round writes the same blocks
// again.
std::string block_id(int index) {
  char id[17];
  std::snprintf(id, sizeof id, "00000000bbbb%04x", index);
  return id;
}

// Fills the body with a repeatable pattern shifted by the index: index 1 starts 1, 32, 63. Bodies
// of one shape therefore differ from each other, yet are the same in every run.
std::string body_of(int size, int index) {
  std::string body(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + index) & 0xff);
  return body;
}

// False when a reply is not the success the client expects.
bool write_one_by_one(BatchClient& client, const std::vector<std::string>& bodies) {
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The base64 encoding happens inside the timed loop, so it counts towards the one-by-one rate.
    // A 4096-byte body becomes 5464 characters.
    const json reply = client.call({{"action", "write"},
                                    {"protocol", "v3"},
                                    {"block_id", block_id(static_cast<int>(i))},
                                    {"nonce_id", "bench"},
                                    {"signature", qel::test::kBatchSignature},
                                    {"auth_kind", "block_sig"},
                                    {"data_b64", qel::test::to_base64(bodies[i])}});
    // The object test comes first because value() throws on anything else. A missing "bytes" reads
    // as 0, which no body here has as its size.
    if (!reply.is_object() || reply.value("status", "") != "ok" ||
        reply.value("bytes", 0u) != bodies[i].size()) {
      return false;
    }
  }
  return true;
}

// Checks a batch reply entry by entry. Entries are matched by item_id and not by position, so the
// node may list them in any order.
bool results_ok(const json& reply, const std::vector<std::string>& bodies) {
  if (!reply.is_object()) return false;
  if (reply.value("status", "") != "ok" || reply["results"].size() != bodies.size()) return false;
  for (const auto& entry : reply["results"]) {
    if (entry.value("success", false) != true) return false;
    // Item ids are the decimal indexes given by the batch writers, so "3" is checked against
    // bodies[3]; at() throws for an index beyond the batch.
    const std::size_t index = std::stoul(entry.value("item_id", "0"));
    if (entry.value("bytes", 0u) != bodies.at(index).size()) return false;
  }
  return true;
}

// Announces all items, waits for "write_batch_ready", sends the bodies in index order and then
// asks for the result. Bodies get no check of their own; the finish reply has to account for each
// of them.
bool write_binary_batch(BatchClient& client, const std::vector<std::string>& bodies, int round) {
  const std::string batch = "bench-" + std::to_string(round);
  json entries = json::array();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    entries.push_back(qel::test::binary_entry(std::to_string(i), block_id(static_cast<int>(i)),
                                              bodies[i].size()));
  }
  if (client.call(qel::test::write_batch(batch, "binary_chunks", entries)).value("action", "") !=
      "write_batch_ready") {
    return false;
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    client.send_body(batch, std::to_string(i), bodies[i]);
  }
  return results_ok(client.call(qel::test::finish_batch(batch)), bodies);
}

// Everything travels in one request, with no ready or finish step, so the reply to that request
// already holds the per-item results.
bool write_json_batch(BatchClient& client, const std::vector<std::string>& bodies, int round) {
  json entries = json::array();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    entries.push_back(
        qel::test::json_entry(std::to_string(i), block_id(static_cast<int>(i)), bodies[i]));
  }
  return results_ok(
      client.call(qel::test::write_batch("bench-" + std::to_string(round), "json_b64", entries)),
      bodies);
}

void BM_WriteBlocks(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const int size = static_cast<int>(state.range(1));
  const auto transfer = static_cast<Transfer>(state.range(2));
  std::vector<std::string> bodies;
  // Bodies are built before the timed loop, as is the node on its first use below, so neither cost
  // enters the rate.
  for (int i = 0; i < items; ++i) bodies.push_back(body_of(size, i));
  BatchClient& client = node(transfer == kBinaryStaged).client;
  // Restarts at 0 whenever the library calls this function again, for instance while it looks for
  // an iteration count, so batch names such as "bench-0" come back on the same connection.
  int round = 0;
  for (auto _ : state) {
    bool ok = false;
    switch (transfer) {
      case kOneByOne: ok = write_one_by_one(client, bodies); break;
      case kBinary:
      case kBinaryStaged: ok = write_binary_batch(client, bodies, round); break;
      case kJsonB64: ok = write_json_batch(client, bodies, round); break;
    }
    ++round;
    if (!ok) {
      // A 16 x 1 MiB base64 request (22 MB) is above the node's WebSocket
      // message limit: the node closes the connection instead of answering.
      state.SkipWithError("a write was not answered as a success with its byte count");
      // No byte rate is set on this path and ReportRuns passes over failed runs, so the table
      // shows "not answered" for this shape.
      return;
    }
  }
  // Counts payload bytes only, without base64 growth: a round of 16 x 1 MiB adds 16777216.
  // Starting from a double keeps the product out of int range limits.
  const double bytes = static_cast<double>(state.iterations()) * items * size;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(kTransferNames[transfer]);
}

void BM_Sha3_256(benchmark::State& state) {
  const std::string buffer = body_of(1 << 20, 7);
  unsigned char digest[32];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha3_256(), nullptr) != 1 ||
        length != 32) {
      state.SkipWithError("EVP_Digest failed");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * buffer.size());
}

// Registers two shapes with four transfers each, eight runs in all. print_table repeats the same
// two pairs, so change them together.
void Shapes(benchmark::internal::Benchmark* bench) {
  for (const auto& [items, size] : {std::pair{64, 4096}, std::pair{16, 1 << 20}}) {
    for (int transfer = kOneByOne; transfer <= kJsonB64; ++transfer) {
      bench->Args({items, size, transfer});
    }
  }
}

// Wall time is needed because the calling thread's CPU time would leave out the wait for replies.
BENCHMARK(BM_WriteBlocks)->Apply(Shapes)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Sha3_256)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps every run's MB/s for the table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows such as means would otherwise overwrite the measured rate under the same
      // key.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto found = run.counters.find("bytes_per_second");
      if (found == run.counters.end()) continue;
      // Decimal megabytes: 262144 bytes (64 x 4096) in 10 ms come out as 26.2 MB/s.
      const double mb_per_s = found->second.value / 1e6;
      const std::string name = run.benchmark_name();
      int items = 0, size = 0, transfer = 0;
      // The library appends suffixes for the minimum time and real time to the name; sscanf stops
      // after the three numbers and ignores them.
      if (std::sscanf(name.c_str(), "BM_WriteBlocks/%d/%d/%d", &items, &size, &transfer) == 3) {
        rates()[{items, size, transfer}] = mb_per_s;
      } else if (name.rfind("BM_Sha3_256", 0) == 0) {
        rates()[{0, 0, -1}] = mb_per_s;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_table() {
  std::printf("\n| items x size | transfer | MB/s | vs one by one |\n|---|---|---|---|\n");
  for (const auto& [items, size] : {std::pair{64, 4096}, std::pair{16, 1 << 20}}) {
    // operator[] inserts 0 for a run that failed or was filtered out on the command line, which is
    // why zero is tested below before any division.
    const double base = rates()[{items, size, kOneByOne}];
    for (int transfer = kOneByOne; transfer <= kJsonB64; ++transfer) {
      const double rate = rates()[{items, size, transfer}];
      if (rate <= 0) {
        std::printf("| %d x %s | %s | not answered | - |\n", items,
                    size == 4096 ? "4 KiB" : "1 MiB", kTransferNames[transfer]);
        continue;
      }
      // A rate of 50 against a base of 20 prints 2.50x; without a base the ratio prints as 0.00x.
      std::printf("| %d x %s | %s | %.1f | %.2fx |\n", items, size == 4096 ? "4 KiB" : "1 MiB",
                  kTransferNames[transfer], rate, base > 0 ? rate / base : 0.0);
    }
  }
  const double sha3 = rates()[{0, 0, -1}];
  std::printf("\nSHA3-256, one core: %.1f MB/s\n", sha3);
  for (int transfer : {kBinary, kBinaryStaged}) {
    const double rate = rates()[{16, 1 << 20, transfer}];
    std::printf("1 MiB items, %s: %.1f MB/s = %.2fx SHA3-256 (goal 0.6x)\n",
                kTransferNames[transfer], rate, sha3 > 0 ? rate / sha3 : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  // The reporter fills the rates while the runs go on, so the table can only be printed after this
  // returns.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table();
  benchmark::Shutdown();
  return 0;
}
