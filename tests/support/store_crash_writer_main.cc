// Child of the kill -9 test: opens a block store (start-up recovery runs),
// then writes distinct and shared blocks from several threads until it is
// killed, printing one line per acknowledged write:
//   ack <block id> <generation> <head hash> <tag>
// Usage: store_crash_writer <blocks_dir> <data_dir> <cycle>

#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "storage/block_store.h"
#include "storage/durable_file.h"
#include "storage/storage_config.h"
#include "tests/storage/crash_payload.h"

namespace {

using qel::storage::BlockStore;
using qel::storage::WriteResult;

constexpr int kThreads = 4;

std::string block_for(int thread, std::uint64_t seq) {
  char id[17];
  if (seq % 3 == 0) {
    std::snprintf(id, sizeof id, "ffff00000000000%x", static_cast<unsigned>(seq / 3 % 3));
  } else {
    std::snprintf(id, sizeof id, "00000000000000%02x", static_cast<unsigned>(thread * 4 + seq % 4));
  }
  return id;
}

void report(const std::string& line) {
  // One write per line: lines of different threads never mix.
  ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

void run_writer(BlockStore& store, const std::string& scratch, int cycle, int thread) {
  for (std::uint64_t seq = 0;; ++seq) {
    std::string id = block_for(thread, seq);
    std::string tag = "c" + std::to_string(cycle) + "t" + std::to_string(thread) + "s" +
                      std::to_string(seq);
    qel::storage::Bytes body = qel::storage::test::crash_payload(tag);
    std::promise<WriteResult> done;
    auto callback = [&done](WriteResult r) { done.set_value(std::move(r)); };
    if (seq % 2 == 0) {
      store.write(id, std::move(body), {}, callback);
    } else {
      std::string staged = scratch + "/staged-" + std::to_string(thread);
      qel::storage::atomic_write_file(staged, body);
      store.write_from_file(id, staged, body.size(), {}, callback);
    }
    WriteResult result = done.get_future().get();
    if (result.ok) {
      report("ack " + id + " " + std::to_string(result.manifest.generation) + " " +
             result.manifest.head_hash + " " + tag + "\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: store_crash_writer <blocks_dir> <data_dir> <cycle>\n");
    return 2;
  }
  int cycle = std::stoi(argv[3]);
  qel::StorageConfig config;
  config.blocks_dir = argv[1];
  config.data_dir = argv[2];
  config.max_block_bytes = 1 << 20;
  config.group_fsync = cycle % 2 == 1;
  config.group_fsync_window_ms = 2;
  config.hash_cache = cycle % 3 == 0;

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  boost::asio::thread_pool pool(kThreads);
  BlockStore store(io, pool, config, 4096, nullptr, false, 256, nullptr);
  // As the node starts its writer: the scans of the whole store run
  // beside the first commits.
  store.recover_journal();
  store.start_start_up_scans();
  std::thread io_thread([&io] { io.run(); });
  report("ready\n");
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back(run_writer, std::ref(store), std::string(argv[2]), cycle, t);
  }
  for (auto& writer : writers) writer.join();  // never: the test kills us
  io_thread.join();
  return 0;
}
