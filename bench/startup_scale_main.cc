// Builds a store of N blocks for the start-up measurements of
// bench/startup_scale.sh: each block written once through the block store
// as the node writes it (body, manifest, applied commit record, outbox
// record and payload chunk), with flushes skipped so that a large store is
// made in minutes. Then leaves `staged` commits in flight as a kill -9
// would: their records "staged_local" with their in-flight markers.
//
//   startup_scale <blocks_dir> <data_dir> <blocks> [threads] [staged]
//
// Prints the number of blocks written and the seconds it took.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "storage/block_store.h"
#include "storage/commit_journal.h"
#include "storage/inflight_marker.h"
#include "storage/sync_records.h"

namespace {

std::string block_id_of(std::uint64_t n) {
  // Spread over the whole id space, as client ids are.
  std::uint64_t mixed = n * 0x9e3779b97f4a7c15ULL;
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(mixed));
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qel::storage;
  if (argc < 4) {
    std::cerr << "usage: startup_scale <blocks_dir> <data_dir> <blocks> [threads] [staged]\n";
    return 2;
  }
  qel::StorageConfig config;
  config.blocks_dir = argv[1];
  config.data_dir = argv[2];
  const std::uint64_t blocks = std::stoull(argv[3]);
  const unsigned threads = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 4;
  const std::uint64_t staged = argc > 5 ? std::stoull(argv[5]) : 0;

  FileOps ops = FileOps::posix();
  ops.fsync = [](int) { return 0; };
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  BlockStore store(io, pool, config, 4096, nullptr, false, 256, nullptr, ops);
  store.recover_journal();

  const auto started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> next{0}, failed{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::uint64_t n = next++; n < blocks; n = next++) {
        std::string text = "block " + std::to_string(n) + " of the start-up scale store";
        Bytes body(text.begin(), text.end());
        if (!store.do_write(block_id_of(n), body, {}).ok) ++failed;
      }
    });
  }
  for (auto& worker : workers) worker.join();

  // Commits in flight: a later version of the first blocks, journalled
  // "staged_local" with the body not yet replaced.
  for (std::uint64_t n = 0; n < staged && n < blocks; ++n) {
    std::string text = "block " + std::to_string(n) + " rewritten, in flight at the kill";
    WriteResult next_version = store.do_write(block_id_of(n), Bytes(text.begin(), text.end()), {});
    CommitInfo commit = next_version.commit;
    commit.status = kStagedLocal;
    write_commit_record(config.data_dir, commit, ops);
    std::FILE* marker = std::fopen(inflight_marker_path(config.data_dir, commit.commit_id).c_str(), "w");
    if (marker != nullptr) std::fclose(marker);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "blocks " << blocks << " failed " << failed.load() << " staged " << staged
            << " seconds " << seconds << std::endl;
  pool.join();
  return failed.load() == 0 ? 0 : 1;
}
