// The blocklist check on every read, write and append: evaluate() on an
// unlisted and a listed block with 10k directives held, from 1 and 4
// threads, next to a bare hash-map lookup of the same ids; and the cost of
// replacing the whole list.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>

#include "system/storage_enforcement_state.h"

namespace {

using qel::system::BlocklistDocument;
using qel::system::BlocklistEntry;
using qel::system::DirectiveAction;
using qel::system::EnforcementOperation;
using qel::system::StorageEnforcementState;

std::string block_id(std::uint64_t n) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
  return text;
}

BlocklistDocument document_of(std::size_t entries) {
  BlocklistDocument document;
  for (std::size_t i = 0; i < entries; ++i) {
    BlocklistEntry entry;
    entry.target_type = "block";
    entry.target_id = block_id(i * 2);  // even ids are listed
    entry.action = i % 3 == 0 ? DirectiveAction::DELETE_TOMBSTONE : DirectiveAction::BLOCKLIST_ADD;
    entry.block_future_interaction = true;
    entry.reason_code = "LEGAL_ORDER";
    entry.tombstone_id = "tomb-" + std::to_string(i);
    document.entries.push_back(entry);
  }
  return document;
}

StorageEnforcementState& shared_state() {
  static StorageEnforcementState state;
  static bool filled = [] {
    state.replace_blocklist(document_of(10000));
    return true;
  }();
  (void)filled;
  return state;
}

void BM_EvaluateUnlisted(benchmark::State& bench) {
  StorageEnforcementState& state = shared_state();
  const std::string id = block_id(12345);  // odd: not listed
  for (auto _ : bench) benchmark::DoNotOptimize(state.evaluate(id, EnforcementOperation::write));
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_EvaluateUnlisted)->Threads(1)->Threads(4)->UseRealTime();

void BM_EvaluateListed(benchmark::State& bench) {
  StorageEnforcementState& state = shared_state();
  const std::string id = block_id(2 * 4321);
  for (auto _ : bench) benchmark::DoNotOptimize(state.evaluate(id, EnforcementOperation::read));
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_EvaluateListed)->Threads(1)->Threads(4)->UseRealTime();

// The floor: the same lookup in a plain map, no lock, no copy.
void BM_BareMapLookup(benchmark::State& bench) {
  static const std::unordered_map<std::string, BlocklistEntry> map = [] {
    std::unordered_map<std::string, BlocklistEntry> m;
    for (const auto& entry : document_of(10000).entries) m.emplace(entry.target_id, entry);
    return m;
  }();
  const std::string id = block_id(12345);
  for (auto _ : bench) benchmark::DoNotOptimize(map.find(id) == map.end());
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_BareMapLookup)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReplaceBlocklist(benchmark::State& bench) {
  StorageEnforcementState state;
  const BlocklistDocument document = document_of(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) state.replace_blocklist(document);
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_ReplaceBlocklist)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
