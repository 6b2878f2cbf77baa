// Appends through the append handler as a connection makes them
// (append_entries, one "QELA" chunk, append_finish, with the relay double's
// nonce check and the store's durable append), and one append batch of
// 1,000 records, against a raw durable append loop on the same disk
// (write + fdatasync of one file), measured in the same run. Counter:
//   vs_raw_append  handler appends/s (or records/s) as a fraction of raw
//                  write+fdatasync appends/s of the same size
// Every handler append is checked for "append_complete" and its byte
// count; every raw append for its write count and a zero fdatasync.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>

#include "business/append_handler.h"
#include "business/session_state.h"
#include "relay/relay_client.h"
#include "relay/relay_config.h"
#include "storage/block_store.h"
#include "tests/business/io_loop.h"
#include "tests/business/recording_session.h"
#include "tests/support/relay_double.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace qel;
using business::test::IoLoop;
using business::test::RecordingSession;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path make_scratch() {
  std::string pattern = (fs::temp_directory_path() / "qel-append-handler-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Seconds per raw durable append of `size` bytes, measured once per size.
double raw_append_seconds(std::size_t size) {
  static std::map<std::size_t, double> cache;
  if (auto found = cache.find(size); found != cache.end()) return found->second;
  const fs::path dir = make_scratch();
  const std::string path = (dir / "raw").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const std::string payload(size, 'r');
  const int count = 300;
  bool ok = fd >= 0;
  const auto t0 = Clock::now();
  for (int i = 0; ok && i < count; ++i) {
    ok = ::write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size()) &&
         ::fdatasync(fd) == 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count() / count;
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  if (!ok || fs::file_size(path, ec) != size * count) {
    fs::remove_all(dir, ec);
    return cache[size] = 0;
  }
  fs::remove_all(dir, ec);
  return cache[size] = seconds;
}

// The one reply a recorder gets; a loaded machine may take minutes over a
// batch of 1,000 durable appends, longer than one wait allows.
json patient_reply(const RecordingSession& recorder) {
  for (int attempt = 0;; ++attempt) {
    try {
      return recorder.wait_reply();
    } catch (const std::runtime_error&) {
      if (attempt == 30) return nullptr;
    }
  }
}

// The node's append path in one process: store, relay client aimed at the
// in-process relay double, handler, one connection's state.
class AppendRig {
 public:
  AppendRig() : dir_(make_scratch()) {
    qel::test::RelayDoubleOptions options;
    options.approve_all = true;
    relay_double_ = std::make_unique<qel::test::RelayDouble>(options);
    relay_double_->start();
    std::ofstream(dir_ / "ca.pem") << qel::test::loopback_certificates().ca_pem;
    relay_.url = relay_double_->url();
    relay_.ca_bundle = (dir_ / "ca.pem").string();
    relay_.topology_file.clear();
    relay_.max_retries = 0;
    storage_.blocks_dir = (dir_ / "blocks").string();
    storage_.data_dir = (dir_ / "data").string();
    storage_.max_block_bytes = 1u << 30;
    store_ = std::make_unique<storage::BlockStore>(loop_.io, pool_, storage_, 4096, nullptr, false,
                                                   0, nullptr);
    relay_client_ = std::make_unique<relay::RelayClient>(loop_.io, relay_, nullptr, nullptr);
    handler_ = std::make_unique<business::AppendHandler>(
        loop_.io, storage_, limits_, HeartbeatConfig{}, WalletConfig{}, SystemConfig{},
        StorageSyncConfig{}, *relay_client_, *store_, nullptr, nullptr);
    state_ = std::make_shared<business::SessionState>("bench", "127.0.0.1:1");
  }
  ~AppendRig() {
    loop_.stop();
    pool_.join();
    handler_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens one stream per block, sends each one chunk, finishes them all,
  // then waits for every answer. True when every append completed with
  // `payload`'s size.
  bool append_round(const std::vector<std::string>& blocks, const std::string& payload) {
    std::vector<std::unique_ptr<RecordingSession>> opens;
    for (const auto& block : blocks) {
      opens.push_back(std::make_unique<RecordingSession>());
      handler_->handle_append_entries(opens.back()->request(), entries(block), state_);
    }
    for (auto& open : opens) {
      if (open->wait_reply().value("action", "") != "append_ready") return false;
    }
    std::vector<std::unique_ptr<RecordingSession>> finishes;
    for (const auto& block : blocks) {
      protocol::ChunkFrame frame;
      frame.kind = protocol::FrameKind::AppendChunk;
      frame.block_id = block;
      frame.data_len = static_cast<std::uint32_t>(payload.size());
      handler_->handle_append_chunk(nullptr, state_, frame,
                                    reinterpret_cast<const std::uint8_t*>(payload.data()));
      finishes.push_back(std::make_unique<RecordingSession>());
      handler_->handle_append_finish(finishes.back()->request(),
                                     {{"block_id", block}, {"batch_id", "bench"}}, state_);
    }
    for (auto& finish : finishes) {
      const json done = finish->wait_reply();
      if (done.value("action", "") != "append_complete" ||
          done.value("bytes", 0u) != payload.size()) {
        return false;
      }
    }
    return true;
  }

  // One batch: one record of `payload` per block. True when it completed
  // with every byte appended.
  bool batch_round(const std::vector<std::string>& blocks, const std::string& payload,
                   const std::string& batch_id) {
    json list = json::array();
    for (const auto& block : blocks) list.push_back({{"block_id", block}});
    RecordingSession open;
    handler_->handle_append_batch(open.request(),
                                  {{"batch_id", batch_id}, {"nonce_id", "n"}, {"blocks", list}},
                                  state_);
    if (open.wait_reply().value("action", "") != "append_batch_ready") return false;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      protocol::ChunkFrame frame;
      frame.kind = protocol::FrameKind::RecordChunk;
      frame.batch_id = batch_id;
      frame.record_id = std::to_string(i);
      frame.data_len = static_cast<std::uint32_t>(payload.size());
      handler_->handle_record_chunk(open.request(), state_, frame,
                                    reinterpret_cast<const std::uint8_t*>(payload.data()));
    }
    RecordingSession finish;
    handler_->handle_append_batch_finish(finish.request(), {{"batch_id", batch_id}}, state_);
    const json done = patient_reply(finish);
    return done.is_object() && done.value("action", "") == "append_batch_complete" &&
           done.value("bytes_appended", 0u) == payload.size() * blocks.size();
  }

 private:
  static json entries(const std::string& block) {
    return {{"block_id", block}, {"batch_id", "bench"}, {"nonce_id", "n"}};
  }

  fs::path dir_;
  std::unique_ptr<qel::test::RelayDouble> relay_double_;
  RelayConfig relay_;
  StorageConfig storage_;
  LimitsConfig limits_;
  boost::asio::thread_pool pool_{4};
  IoLoop loop_;
  std::unique_ptr<storage::BlockStore> store_;
  std::unique_ptr<relay::RelayClient> relay_client_;
  std::unique_ptr<business::AppendHandler> handler_;
  std::shared_ptr<business::SessionState> state_;
};

std::vector<std::string> block_ids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016zx", 0xa000 + i);
    ids.push_back(id);
  }
  return ids;
}

void report(benchmark::State& state, double appends, double seconds, std::size_t size) {
  const double raw = raw_append_seconds(size);
  if (raw == 0) return state.SkipWithError("raw append baseline failed");
  state.counters["appends_per_s"] = appends / seconds;
  state.counters["vs_raw_append"] = (appends / seconds) * raw;
}

// args: payload bytes, concurrent streams
void BM_AppendStreams(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> blocks = block_ids(static_cast<std::size_t>(state.range(1)));
  const std::string payload(size, 'p');
  AppendRig rig;
  double appends = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!rig.append_round(blocks, payload)) return state.SkipWithError("append failed");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    appends += static_cast<double>(blocks.size());
  }
  report(state, appends, seconds, size);
}
BENCHMARK(BM_AppendStreams)
    ->Args({256, 1})
    ->Args({4096, 1})
    ->Args({256, 16})
    ->Args({4096, 16})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// One batch of 1,000 records of 256 bytes over 1,000 blocks.
void BM_AppendBatch1000(benchmark::State& state) {
  const std::vector<std::string> blocks = block_ids(1000);
  const std::string payload(256, 'q');
  AppendRig rig;
  double records = 0;
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!rig.batch_round(blocks, payload, "batch-" + std::to_string(round++))) {
      return state.SkipWithError("batch failed");
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    records += static_cast<double>(blocks.size());
  }
  report(state, records, seconds, 256);
}
BENCHMARK(BM_AppendBatch1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
