#pragma once

// A block store on a scratch directory with a running I/O thread, for tests
// of the store as callers see it. open() builds the store as the writer
// starts it: recovery, then the start-up scans, both finished on return;
// open() again destroys the store and builds a new one on the same
// directories (recovery runs again). open_as_node() makes the roots first,
// as the node does. open_standby() builds it as a standby
// does, touching nothing.

#include <future>
#include <latch>
#include <memory>
#include <string>
#include <utility>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "storage/block_layout.h"
#include "storage/block_store.h"
#include "storage/record_json.h"
#include "storage/storage_config.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage::test {

class StoreFixture {
 public:
  // `parent`: where the scratch directory goes (default: the system's
  // temporary directory).
  explicit StoreFixture(std::uint32_t pool_threads = 2, const std::filesystem::path& parent = {})
      : dir_(parent),
        pool_threads_(pool_threads),
        pool_(pool_threads), guard_(io_.get_executor()), io_thread_([this] { io_.run(); }) {
    config_.blocks_dir = (dir_.path() / "blocks").string();
    config_.data_dir = (dir_.path() / "data").string();
    config_.max_block_bytes = 1 << 20;
  }
  ~StoreFixture() {
    guard_.reset();
    pool_.join();
    io_.stop();
    io_thread_.join();
  }

  qel::StorageConfig& config() { return config_; }
  BlockStore& store() { return *store_; }
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& pool() { return pool_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::string data_dir() const { return config_.data_dir; }
  std::filesystem::path body_path(const std::string& id) const {
    return block_body_path(config_.blocks_dir, id);
  }

  void open(FileOps ops = FileOps::posix(), std::uint32_t queue_max = 4096,
            telemetry::MetricsCollector* metrics = nullptr) {
    build(std::move(ops), queue_max, metrics);
    store_->recover_journal();
    store_->run_start_up_scans();
  }
  // The same as the node starts: the store's roots made durable first; a
  // refusal is returned with nothing recovered (the node would not start).
  StoreRootsOutcome open_as_node(FileOps ops = FileOps::posix()) {
    build(std::move(ops), 4096, nullptr);
    StoreRootsOutcome roots = store_->make_roots();
    if (!roots.ok) return roots;
    store_->recover_journal();
    store_->run_start_up_scans();
    return roots;
  }
  void open_standby(FileOps ops = FileOps::posix(), std::uint32_t queue_max = 4096,
                    telemetry::MetricsCollector* metrics = nullptr) {
    build(std::move(ops), queue_max, metrics);
    store_->use_manifest_cache(false);
  }

  // Destroys the store (its files stay).
  void close() {
    wait_for_pool();
    store_.reset();
  }

  // Runs an asynchronous operation and waits for its result:
  //   auto r = fixture.wait<ReadResult>([&](auto cb) { store.read(id, cb); });
  template <typename Result, typename Start>
  Result wait(Start start) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    start([promise](Result result) { promise->set_value(std::move(result)); });
    return future.get();
  }

 private:
  // Returns once every job posted to the pool so far has finished: a job
  // of the store's may still be running after the caller saw what it did
  // (a change counted unsettled before its answer is held), and must not
  // outlive the store. Each pool thread takes one of these and waits there
  // until all have.
  void wait_for_pool() {
    std::latch all_in(pool_threads_);
    std::latch done(pool_threads_);
    for (std::uint32_t i = 0; i < pool_threads_; ++i) {
      boost::asio::post(pool_, [&all_in, &done] {
        all_in.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();
  }
  void build(FileOps ops, std::uint32_t queue_max, telemetry::MetricsCollector* metrics) {
    if (store_) wait_for_pool();
    store_.reset();
    store_ = std::make_unique<BlockStore>(io_, pool_, config_, queue_max, metrics, false, 256,
                                          nullptr, std::move(ops));
  }

  TempDir dir_;
  qel::StorageConfig config_;
  const std::uint32_t pool_threads_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread io_thread_;
  std::unique_ptr<BlockStore> store_;
};

// A replicated commit of `new_data` over `old_data` in block `id`, made by
// another store: the commit's JSON and its payload.
inline std::pair<nlohmann::json, Bytes> peer_commit(const std::string& id, const Bytes& old_data,
                                                    const Bytes& new_data) {
  StoreFixture peer;
  peer.open();
  peer.store().do_write(id, old_data, {});
  WriteResult result = peer.store().do_write(id, new_data, {});
  return {commit_to_json(result.commit), new_data};
}

}  // namespace qel::storage::test
