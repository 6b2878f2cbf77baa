#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "telemetry/capped_lines.h"
#include "telemetry/cond_var.h"
#include "telemetry/mutex.h"
#include "telemetry/stream_files.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {

// The bytes `value` holds as the writer counts them against its queue's
// byte bound: close to its compact serialisation for text that needs no
// escapes (string bytes, keys, quotes and separators; 8 for a number, a
// boolean or null).
std::uint64_t record_bytes(const nlohmann::json& value);

// What a JsonWriter writes through, for tests: the stream files' system
// calls, and the caps its stderr lines go under (null: capped_stderr()).
struct JsonWriterSeams {
  StreamFileOps file_ops;
  CappedLines* stderr_lines = nullptr;
};

// The node's JSON Lines sink. Producers on any thread hand one record per
// call, as its line (enqueue_line) or as a JSON value (enqueue) that is
// made into its compact line on the producer's thread; the writer's own
// thread appends the line to "<stream>.jsonl" in the directory, rotating the
// file by size first. The stream "_prune" is a command: its "cutoff_ts"
// (Unix seconds) makes the writer thread drop older lines from every stream
// file of the directory.
//
// Only the writer thread touches the files; it takes every queued line at
// once and writes each stream's lines with one write, and keeps a file open
// only while records keep coming. It formats nothing, so it keeps up with
// every producer thread together. Lines are never synced; files are created
// 0640. The writer must outlive every producer's last enqueue.
//
// A record that never reaches its file, refused by the full queue or lost
// to a failed open or write, is counted as dropped, in all and per stream
// (dropped_by_stream). A failed open or write is said on stderr once per
// stream and batch ("json_writer: open ..." / "json_writer: write ...",
// with the records it lost), each kind capped as CappedLines caps it.
//
// The queue is bounded twice: by queue_limit records, and by queue_limit
// times kQueueBytesPerRecord bytes (record sizes as record_bytes() counts
// them), so a slow disk holds at most that much memory however long the
// records producers make.
class JsonWriter {
 public:
  // Each record's share of the queue's byte bound.
  static constexpr std::uint64_t kQueueBytesPerRecord = 4096;

  // Called on the producer's thread, with the queue lock held, on every 100th
  // record the full queue refused, with that count so far; it must not call
  // enqueue().
  using DropCallback = std::function<void(std::uint64_t dropped)>;

  // Touches no file and starts no thread. Throws std::invalid_argument for a
  // negative queue limit or rotated file count.
  JsonWriter(std::string directory, std::int32_t queue_limit, std::uint32_t max_size_mb,
             std::int32_t rotate_count, DropCallback on_drop, JsonWriterSeams seams = {});
  ~JsonWriter();  // stop(), then discards what is still queued

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Creates the directory with its parents and starts the writer thread.
  // Throws std::filesystem::filesystem_error when the directory cannot be
  // created (no thread is started then). Call once.
  void start();

  // Queues one record for `stream`. Returns false, counting the drop as
  // above, when the queue already holds queue_limit items or the record's
  // bytes (as record_bytes counts them) would take the queue past its byte
  // bound (a record larger than the whole bound is never queued, nor made
  // into a line); true otherwise. Never blocks on disk; callable from any
  // thread and in any state.
  bool enqueue(const std::string& stream, const nlohmann::json& record) EXCLUDES(mutex_);

  // The same for a record already made into its line (compact JSON, no
  // newline), which counts its own bytes and the stream name's.
  bool enqueue_line(std::string_view stream, std::string line) EXCLUDES(mutex_);

  // Stops the writer thread after it has written everything queued so far.
  // A second call does nothing.
  void stop() EXCLUDES(mutex_);

  std::int32_t queue_limit() const { return queue_limit_; }
  std::uint64_t queue_byte_limit() const { return queue_byte_limit_; }
  // Bytes of records queued or being written: a written record's bytes go
  // back once its batch is on disk, a moment after its line can be read.
  std::uint64_t queued_bytes() const EXCLUDES(mutex_);
  bool has_dropped() const { return dropped_.load() > 0; }
  // Records dropped so far, for whatever reason, in all and by stream name
  // (streams that dropped none are left out).
  std::uint64_t dropped() const { return dropped_.load(); }
  std::map<std::string, std::uint64_t> dropped_by_stream() const EXCLUDES(mutex_);

 private:
  struct Item {
    std::string stream;
    std::string line;
    std::int64_t prune_cutoff = 0;  // "_prune" only
    std::uint64_t bytes = 0;        // what it counts against the byte bound
  };

  // How long a busy writer waits between batches, and how long an idle one
  // keeps its files open for the next record.
  static constexpr std::chrono::milliseconds kBatchInterval{2};
  static constexpr std::chrono::milliseconds kLinger{50};

  bool push(Item item) EXCLUDES(mutex_);
  void count_drops(std::string_view stream, std::uint64_t records) REQUIRES(mutex_);
  // The files' loss callback: on the writer thread.
  void on_lost(const std::string& path, std::uint64_t records, const std::string& failure)
      EXCLUDES(mutex_);
  void run() EXCLUDES(mutex_);
  // Writes everything queued as one batch, releasing the lock meanwhile.
  void write_queued() REQUIRES(mutex_);
  // With the queue empty: waits for a record, closing the files when none
  // came within kLinger; returns on a record, on stop, or after a second.
  void wait_idle(std::chrono::steady_clock::duration limit) REQUIRES(mutex_);
  void write_item(const Item& item);  // writer thread only
  const std::string& path_of(const std::string& stream);  // writer thread only

  // Set at construction.
  const std::string directory_;
  const std::int32_t queue_limit_;
  const std::uint64_t queue_byte_limit_;
  const std::uint64_t max_size_bytes_;
  const std::uint32_t rotate_count_;
  const DropCallback on_drop_;
  CappedLines* const stderr_lines_;

  StreamFiles files_;  // writer thread only
  std::map<std::string, std::string, std::less<>> paths_;  // by stream; writer thread only

  mutable Mutex mutex_;
  CondVar wake_;
  std::deque<Item> queue_ GUARDED_BY(mutex_);
  // Taken by the writer thread and not yet written: still counted against
  // both bounds, as are their bytes in queued_bytes_.
  std::size_t writing_ GUARDED_BY(mutex_) = 0;
  std::uint64_t queued_bytes_ GUARDED_BY(mutex_) = 0;
  bool waiting_ GUARDED_BY(mutex_) = false;  // the writer waits for a record
  std::map<std::string, std::uint64_t, std::less<>> dropped_by_stream_ GUARDED_BY(mutex_);
  std::uint64_t queue_dropped_ GUARDED_BY(mutex_) = 0;  // refused by the full queue

  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace qel::telemetry
