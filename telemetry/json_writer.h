#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "telemetry/cond_var.h"
#include "telemetry/mutex.h"
#include "telemetry/stream_files.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {

// The node's JSON Lines sink. Producers on any thread hand one record per
// call to enqueue(); the writer's own thread appends it as one compact line
// to "<stream>.jsonl" in the directory, rotating the file by size first.
// The stream "_prune" is a command: its "cutoff_ts" (Unix seconds) makes the
// writer thread drop older lines from every stream file of the directory.
//
// Only the writer thread touches the files; it keeps a file open only while
// records keep coming. Lines are never synced; files are created 0640. The
// writer must outlive every producer's last enqueue.
class JsonWriter {
 public:
  // Called on the producer's thread, with the queue lock held, on every 100th
  // dropped record with the drop count so far; it must not call enqueue().
  using DropCallback = std::function<void(std::uint64_t dropped)>;

  // Touches no file and starts no thread. Throws std::invalid_argument for a
  // negative queue limit or rotated file count.
  JsonWriter(std::string directory, std::int32_t queue_limit, std::uint32_t max_size_mb,
             std::int32_t rotate_count, DropCallback on_drop);
  ~JsonWriter();  // stop(), then discards what is still queued

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Creates the directory with its parents and starts the writer thread.
  // Throws std::filesystem::filesystem_error when the directory cannot be
  // created (no thread is started then). Call once.
  void start();

  // Queues one record for `stream`. Returns false, counting the drop, when
  // the queue already holds queue_limit items; true otherwise. Never blocks
  // on disk; callable from any thread and in any state.
  bool enqueue(const std::string& stream, nlohmann::json record) EXCLUDES(mutex_);

  // Stops the writer thread after it has written everything queued so far.
  // A second call does nothing.
  void stop() EXCLUDES(mutex_);

  std::int32_t queue_limit() const { return queue_limit_; }
  bool has_dropped() const { return dropped_.load() > 0; }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  using Item = std::pair<std::string, nlohmann::json>;

  void run() EXCLUDES(mutex_);
  void write_item(const Item& item);  // writer thread only

  // Set at construction.
  const std::string directory_;
  const std::int32_t queue_limit_;
  const std::uint64_t max_size_bytes_;
  const std::uint32_t rotate_count_;
  const DropCallback on_drop_;

  StreamFiles files_;  // writer thread only

  Mutex mutex_;
  CondVar wake_;
  std::deque<Item> queue_ GUARDED_BY(mutex_);

  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace qel::telemetry
