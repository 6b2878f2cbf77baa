// Child of the append kill -9 test: opens a block store (start-up recovery
// runs), then from several threads appends to distinct and shared linear
// blocks, appends entries to a mergeable block and applies a chain of peer
// commits, until it is killed. One line per acknowledged change:
//   linear <block id> <size> <head hash>       (appends and applied commits)
//   entry <block id> <entry hash>              (mergeable appends)
// Usage: append_crash_writer <blocks_dir> <data_dir> <cycle>
// The cycle picks the append path: rebuild, temporary copy or in place.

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
#include "storage/content_hash.h"
#include "storage/record_json.h"
#include "storage/storage_config.h"

namespace {

using qel::storage::AppendResult;
using qel::storage::ApplyCommitResult;
using qel::storage::BlockStore;
using qel::storage::Bytes;
using qel::storage::CommitOptions;

constexpr const char* kSharedBlock = "aaaa000000000000";
constexpr const char* kMergeableBlock = "bbbb000000000000";
constexpr const char* kPeerBlock = "cccc000000000000";

void report(const std::string& line) {
  // One write per line: lines of different threads never mix.
  ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

Bytes payload(const std::string& tag, std::uint64_t seq) {
  std::string text = tag;
  text.resize(1 + seq * 997 % 3000, static_cast<char>('a' + seq % 26));
  return Bytes(text.begin(), text.end());
}

template <typename Result, typename Start>
Result wait(Start start) {
  std::promise<Result> done;
  start([&done](Result r) { done.set_value(std::move(r)); });
  return done.get_future().get();
}

void run_linear(BlockStore& store, int cycle, int thread) {
  char own[17];
  std::snprintf(own, sizeof own, "0000%012x", static_cast<unsigned>(thread));
  for (std::uint64_t seq = 0;; ++seq) {
    const std::string id = seq % 2 == 0 ? std::string(own) : std::string(kSharedBlock);
    const std::string tag = "c" + std::to_string(cycle) + "t" + std::to_string(thread) + "s" +
                            std::to_string(seq);
    auto result = wait<AppendResult>([&](auto cb) {
      store.append(id, payload(tag, seq), CommitOptions{}, cb);
    });
    if (result.ok) {
      report("linear " + id + " " + std::to_string(result.new_size) + " " +
             result.manifest.head_hash + "\n");
    }
  }
}

void run_mergeable(BlockStore& store, int cycle) {
  CommitOptions options;
  options.consistency_mode = "mergeable";
  for (std::uint64_t seq = 0;; ++seq) {
    const std::string tag = "c" + std::to_string(cycle) + "m" + std::to_string(seq);
    auto result = wait<AppendResult>([&](auto cb) {
      store.append(kMergeableBlock, payload(tag, seq), options, cb);
    });
    if (result.ok && result.commit.mergeable_entry) {
      report(std::string("entry ") + kMergeableBlock + " " +
             result.commit.mergeable_entry->entry_hash + "\n");
    }
  }
}

// A peer whose block grows by one payload per commit, based on our head.
void run_peer(BlockStore& store, int cycle) {
  for (std::uint64_t seq = 0;; ++seq) {
    auto info = wait<qel::storage::BlockInfo>([&](auto cb) { store.get_block_info(kPeerBlock, cb); });
    auto current = wait<qel::storage::ReadResult>([&](auto cb) { store.read(kPeerBlock, cb); });
    const Bytes body = payload("c" + std::to_string(cycle) + "p" + std::to_string(seq), seq);
    qel::storage::CommitInfo c;
    c.block_id = kPeerBlock;
    c.op = "append";
    c.base_head_hash = info.head_hash;
    c.base_size = info.size_bytes;
    Bytes next = current.ok ? current.data : Bytes{};
    next.insert(next.end(), body.begin(), body.end());
    c.new_head_hash = qel::storage::sha3_256_hex(next);
    c.new_size = next.size();
    c.body_hash = qel::storage::sha3_256_hex(body);
    c.generation = info.generation + 1;
    c.origin_node_id = "peer-1";
    c.created_at_us = 1000 + seq;
    // The fields the store's reader would default, so the id is of the
    // commit as the store reads it.
    c.merkle_root = c.new_head_hash;
    c.replication_policy = "strict";
    c.commit_id = qel::storage::compute_commit_id(c);
    auto result = wait<ApplyCommitResult>([&](auto cb) {
      store.apply_commit(qel::storage::commit_to_json(c), body, cb);
    });
    if (result.ok && !result.commit.duplicate) {
      report(std::string("linear ") + kPeerBlock + " " + std::to_string(c.new_size) + " " +
             c.new_head_hash + "\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: append_crash_writer <blocks_dir> <data_dir> <cycle>\n");
    return 2;
  }
  const int cycle = std::stoi(argv[3]);
  qel::StorageConfig config;
  config.blocks_dir = argv[1];
  config.data_dir = argv[2];
  config.max_block_bytes = 64u << 20;
  config.append_fast_path = cycle % 3 == 1;
  config.true_append_fast_path = cycle % 3 == 2;
  config.group_fsync = cycle % 2 == 1;
  config.group_fsync_window_ms = 2;
  config.hash_cache = cycle % 4 < 2;

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  boost::asio::thread_pool pool(4);
  BlockStore store(io, pool, config, 4096, nullptr, false, 256, nullptr);
  // As the node starts its writer: the scans of the whole store run
  // beside the first commits.
  store.recover_journal();
  store.start_start_up_scans();
  std::thread io_thread([&io] { io.run(); });
  report("ready\n");
  std::vector<std::thread> workers;
  workers.emplace_back(run_linear, std::ref(store), cycle, 0);
  workers.emplace_back(run_linear, std::ref(store), cycle, 1);
  workers.emplace_back(run_mergeable, std::ref(store), cycle);
  workers.emplace_back(run_peer, std::ref(store), cycle);
  for (auto& worker : workers) worker.join();  // never: the test kills us
  io_thread.join();
  return 0;
}
