#pragma once

// The block storage engine as the rest of the node sees it. Every operation
// is asynchronous: it is admitted on the calling thread against a bounded
// count of pending jobs, runs on a worker pool under the block's mutex, and
// its result is posted to the I/O context.
//
// Callbacks run at most once:
//   - refused at admission (queue full): on the calling thread, before the
//     call returns, with code SERVICE_UNAVAILABLE. Do not hold a lock across
//     the call that the callback takes.
//   - otherwise: on an I/O thread, outside any strand of the caller; a read
//     or write given an executor runs its callback there instead (given the
//     file pool's, at once on the worker that ran the job).
// Unless the pools or the I/O context stop first, in which case queued jobs
// and completions are dropped uncalled. A change that failed with its undo
// not yet on disk (settling_commit_id) is answered only once the store's
// retry has settled it, since until then a restart could find the change
// standing; its callback is dropped uncalled if the store stops first, the
// writer lock is given up or recover_journal runs again. A job that throws still completes:
// ok false, INVALID_PAYLOAD for a malformed JSON document, IO_ERROR
// otherwise, with one line on standard error.
//
// The store is built once, before any listener, and destroyed after the
// pools and the I/O context have been stopped and joined; it neither stops
// nor joins them. It is neither copied nor moved.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "storage/block_append.h"
#include "storage/block_reader.h"
#include "storage/block_writer.h"
#include "storage/cluster_snapshot.h"
#include "storage/commit_apply.h"
#include "storage/file_ops.h"
#include "storage/folder_summary.h"
#include "storage/job_gate.h"
#include "storage/large_block_hints.h"
#include "storage/recovery_retry.h"
#include "storage/scan_runner.h"
#include "storage/storage_config.h"
#include "storage/storage_records.h"
#include "storage/store_context.h"
#include "storage/store_roots.h"

namespace qel::telemetry {
class MetricsCollector;
}

namespace qel::storage {

class BlockStore {
 public:
  using ReadCallback = std::function<void(ReadResult)>;
  using BlockInfoCallback = std::function<void(BlockInfo)>;
  using ReadRangeCallback = std::function<void(ReadRangeResult)>;
  using WriteCallback = std::function<void(WriteResult)>;
  using ScrubCallback = std::function<void(ScrubResult)>;
  using JsonCallback = std::function<void(nlohmann::json)>;
  using AppendCallback = std::function<void(AppendResult)>;
  using ApplyCommitCallback = std::function<void(ApplyCommitResult)>;

  // Touches no file: a standby shares the directories of a live writer.
  // io_ctx, file_pool, priority_pool (null unless priority_worker_pools) and
  // metrics (may be null) must outlive the store.
  BlockStore(boost::asio::io_context& io_ctx, boost::asio::thread_pool& file_pool,
             const qel::StorageConfig& storage, std::uint32_t file_pool_queue_max,
             telemetry::MetricsCollector* metrics, bool priority_worker_pools,
             std::uint32_t background_queue_max, boost::asio::thread_pool* priority_pool,
             FileOps ops = FileOps::posix());
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  // The node's first step, writer or standby, before anything walks the
  // store: the data and blocks directories made and flushed into their
  // parents (store_roots.h). A refusal names the root and the cause; the
  // node does not start on such a layout. Calling thread.
  StoreRootsOutcome make_roots() { return make_store_roots(context_.settings(), context_.ops()); }

  // The writer's start-up, in two steps; only a process holding the writer
  // lock calls them. recover_journal settles the commits a crash left in
  // flight, before any mutation is admitted (at start, or at promote before
  // the role turns active); its cost follows those commits, not the store.
  // A block whose commit it could not settle answers IO_ERROR to every read
  // and change until a later recovery settles it: while any record is left,
  // the store retries settling them on a thread of its own
  // (recovery_retry.h: after 1 s, backing off to every 30 s), each under
  // its block's mutex beside live operations, until none is left or
  // give_up_recovery is called.
  // run_start_up_scans then removes leftover temporary files and, when the
  // manifest cache is on, runs the metadata index scan: it walks the whole
  // store, so it runs after ready, on a worker thread, beside live
  // operations. Both throw only what a broken file system makes the
  // standard library throw.
  void recover_journal();
  void run_start_up_scans();
  // Posts the scans to the background-class pool (outside the admission
  // count); a scan still posted from an earlier start is dropped.
  void start_start_up_scans();
  // Stops the scans at their next file and returns once none runs: called
  // before the writer lock is given up, since the sweep would remove the
  // next writer's temporary files. Any thread but a scan's own; blocks for
  // one file step at most. start_start_up_scans runs them again.
  void stop_start_up_scans() { scans_.stop_and_wait(); }
  // At the process's stop, once the I/O context is stopped: a listing of
  // the whole store (folder summary, cluster snapshot) still running ends
  // at its next entry, so joining the pools never waits for the store's
  // size. What it answers goes nowhere. Any thread.
  void stop_walks() { context_.stop_walks(); }
  // Stops the retries of recover_journal and returns once none runs:
  // called before the writer lock is given up. Settling the records is the
  // next writer's work: a block left unsettled (its files may hold a change
  // answered with an error) stays refused until a writer has settled it
  // (StoreContext::give_up_recovery_outcome), while records that refused
  // every block no longer do; recover_journal, when it takes the lock
  // again, reads them anew. Any thread.
  void give_up_recovery();
  // One retry now, on the calling thread (for tests; only while the writer
  // lock is held): returns whether any record is still left.
  bool retry_recovery() { return recovery_retry_.attempt_now(); }
  // What recovery left, for health: "unsettled_blocks" (how many blocks
  // answer IO_ERROR for it), "every_block_refused", "unreadable_records"
  // (paths of the commit records that could not be read) and
  // "last_retry_at_ms" (0 before the first retry). Any thread.
  nlohmann::json recovery_status() const;
  // Whether no block is served (a record left that could not be read), and
  // why (empty while blocks are served). Any thread.
  bool refuses_every_block() const { return context_.every_block_unsettled(); }
  std::string refusal_reason() const;
  // Whether reads may take manifests from the cache: only while this
  // process holds the writer lock, since another writer's commits change
  // the files behind it. Off, every read loads the manifest with the body.
  // Either way the cache is emptied, and no read that began before refills
  // it. On at construction. Any thread.
  void use_manifest_cache(bool in_use) { context_.manifest_cache().set_in_use(in_use); }
  // Runs of the scans begun so far, and whether a stop was asked since the
  // last start (for tests).
  std::uint32_t start_up_scan_runs() const { return scans_.runs_started(); }
  bool start_up_scans_stopping() const { return scans_.stopping(); }

  void read(const std::string& block_id, ReadCallback callback);
  // The same, with the callback posted to `completion` (a connection's
  // strand): the reply is then built on the connection's own thread, not
  // behind a hop through the shared I/O context. Whatever runs `completion`
  // must outlive the file pool's threads, as the I/O context does.
  void read(const std::string& block_id, boost::asio::any_io_executor completion,
            ReadCallback callback);
  // The same, a body over `open_above` bytes answered held open rather than
  // read (see BlockReader::do_read): the caller reads it as it goes.
  void read(const std::string& block_id, std::uint64_t open_above,
            boost::asio::any_io_executor completion, ReadCallback callback);
  // A refusal carries ok false and SERVICE_UNAVAILABLE; an invalid id ok
  // false and BLOCK_ID_INVALID; a missing block ok true and exists false.
  void get_block_info(const std::string& block_id, BlockInfoCallback callback);
  void read_range(const std::string& block_id, std::uint64_t offset, std::uint64_t length,
                  ReadRangeCallback callback);
  void write(const std::string& block_id, Bytes bytes, CommitOptions options,
             WriteCallback callback);
  // The same, with the callback posted to `completion`, as for read.
  void write(const std::string& block_id, Bytes bytes, CommitOptions options,
             boost::asio::any_io_executor completion, WriteCallback callback);
  void write_with_defaults(const std::string& block_id, Bytes bytes, WriteCallback callback);
  // The staged file is removed on every outcome, a refusal at admission
  // included.
  void write_from_file(const std::string& block_id, std::string staged_path,
                       std::uint64_t expected_bytes, CommitOptions options,
                       WriteCallback callback);
  // Background class: the priority pool when priority pools are on.
  void scrub(const std::string& block_id, ScrubCallback callback);

  // Appends to one block (linear: at the end; mergeable: one new entry).
  // Pass options as CommitOptions{} rather than {}, which would also match
  // the expected-size forms below.
  void append(const std::string& block_id, Bytes bytes, CommitOptions options,
              AppendCallback callback);
  // Default options; an expected size of 0 checks no size.
  void append(const std::string& block_id, const Bytes& bytes, std::uint64_t expected_size,
              AppendCallback callback);
  void append(const std::string& block_id, Bytes&& bytes, std::uint64_t expected_size,
              AppendCallback callback);
  // A commit record replicated from a peer (outside input) and its payload.
  void apply_commit(nlohmann::json commit, Bytes body, ApplyCommitCallback callback);
  // Background class. Both answer a JSON object; a refusal (or a failed job)
  // is {"status":"error","error":<code name>}, an invalid prefix the folder
  // summary's "INVALID_PREFIX" reply, and a folder whose "blocks" would take
  // more than `max_listing_bytes` as text the summary's "PAYLOAD_TOO_LARGE"
  // reply (see FolderSummary::of_store).
  void folder_summary(const std::string& prefix, JsonCallback callback,
                      std::size_t max_listing_bytes = FolderSummary::kUnlimited);
  void cluster_snapshot(JsonCallback callback);
  // Background class: a read of the store's own files outside the block
  // operations (the replication journal), admitted and counted like any
  // store job. `work` answers a JSON object; a refusal or a failed job
  // answers as the summaries do. `operation` names it in a failure's line.
  void read_files(const char* operation, std::function<nlohmann::json()> work,
                  JsonCallback callback);

  // A write of a body over kLargeJobBytes (in memory or staged), or a read
  // of a block last seen that large, then runs on `executor` (the work pool) instead of the file
  // pool, counted as a file-pool job all the same: the file pool's threads
  // are all for small jobs, which never queue behind a 12 MB body's disk
  // work, and large ones run at the work pool's lower priority. At most
  // `reads_at_once` large reads run there at once (0: no bound); the others
  // wait holding no thread, so readers of large blocks never take the
  // threads a large write's parse, decode and store need. Called before any
  // job is submitted; not called: every job on the file pool.
  static constexpr std::uint64_t kLargeJobBytes = std::uint64_t{1} << 20;
  // Blocks remembered as large, at most.
  static constexpr std::size_t kLargeBlockHints = 4096;
  void run_large_jobs_on(boost::asio::any_io_executor executor, std::size_t reads_at_once = 0);

  // Pending jobs of the file pool (background jobs on the priority pool are
  // not counted); large jobs run elsewhere count. Any thread.
  std::uint32_t queue_depth() const { return file_pool_pending_.load(); }
  bool is_saturated() const { return file_pool_pending_.load() >= file_pool_queue_max_; }

  // The synchronous implementations, run by the jobs.
  ReadResult do_read(const std::string& block_id,
                     std::uint64_t open_above = BlockReader::kNeverOpen) {
    return reader_.do_read(block_id, open_above);
  }
  ReadRangeResult do_read_range(const std::string& block_id, std::uint64_t offset,
                                std::uint64_t length) {
    return reader_.do_read_range(block_id, offset, length);
  }
  BlockInfo do_get_block_info(const std::string& block_id) {
    return reader_.do_get_block_info(block_id);
  }
  ScrubResult do_scrub(const std::string& block_id) { return reader_.do_scrub(block_id); }
  WriteResult do_write(const std::string& block_id, const Bytes& body, CommitOptions options) {
    return writer_.do_write(block_id, body, std::move(options));
  }
  WriteResult do_write_from_file(const std::string& block_id, const std::string& staged_path,
                                 std::uint64_t expected_bytes, CommitOptions options) {
    return writer_.do_write_from_file(block_id, staged_path, expected_bytes, std::move(options));
  }

  AppendResult do_append(const std::string& block_id, const Bytes& bytes,
                         CommitOptions options) {
    return BlockAppend(context_).run(block_id, bytes, std::move(options));
  }
  ApplyCommitResult do_apply_commit(const nlohmann::json& commit, const Bytes& body) {
    return CommitApply(context_).run(commit, body);
  }
  nlohmann::json do_folder_summary(const std::string& prefix,
                                   std::size_t max_listing_bytes = FolderSummary::kUnlimited) {
    return FolderSummary::of_store(context_, prefix, max_listing_bytes);
  }
  nlohmann::json do_cluster_snapshot() { return ClusterSnapshot::of_store(context_); }

  // Shared state for the operations built on the store (append, apply,
  // summaries).
  StoreContext& context() { return context_; }

 private:
  enum class JobClass { file, background };

  // Admits `work` (or refuses with `refusal()`), runs it on the class's
  // pool and posts its result to the I/O context. `operation` names the
  // job in the diagnostic line of an exception.
  template <typename Result, typename Work, typename Refusal, typename Failure>
  void submit(JobClass job_class, const char* operation, Work work,
              std::function<void(Result)> callback, Refusal refusal, Failure failure) {
    submit<Result>(job_class, operation, std::move(work), io_ctx_.get_executor(),
                   std::move(callback), std::move(refusal), std::move(failure));
  }
  // Where a file-class job runs: the file pool, or as a large write or
  // read where run_large_jobs_on said.
  enum class Placement { file_pool, large_write, large_read };
  // The same, posting the result to `completion`.
  template <typename Result, typename Work, typename Refusal, typename Failure>
  void submit(JobClass job_class, const char* operation, Work work,
              boost::asio::any_io_executor completion, std::function<void(Result)> callback,
              Refusal refusal, Failure failure,
              Placement placement = Placement::file_pool);

  bool admit(JobClass job_class);
  void release(JobClass job_class);
  void publish_depth(JobClass job_class, std::uint32_t count);
  boost::asio::thread_pool& pool_for(JobClass job_class);
  void scan_store(const std::atomic<bool>& stop);
  static ErrorCode code_for_exception(std::exception_ptr error, const char* operation);

  // Set at construction.
  boost::asio::io_context& io_ctx_;
  boost::asio::thread_pool& file_pool_;
  boost::asio::thread_pool* const priority_pool_;
  const bool priority_worker_pools_;
  const std::uint32_t file_pool_queue_max_;
  const std::uint32_t background_queue_max_;
  telemetry::MetricsCollector* const metrics_;
  StoreContext context_;
  BlockWriter writer_;
  BlockReader reader_;

  ScanRunner scans_;
  std::atomic<std::uint32_t> file_pool_pending_{0};
  std::atomic<std::uint32_t> background_pending_{0};
  // Set once at start-up by run_large_jobs_on.
  boost::asio::any_io_executor large_jobs_;
  std::shared_ptr<JobGate> large_reads_;  // null: large reads unbounded
  LargeBlockHints large_blocks_{kLargeJobBytes, kLargeBlockHints};
  // Last: its thread, which uses the members above, ends first.
  RecoveryRetry recovery_retry_;
};

// The two-member object a refused or failed summary answers with.
nlohmann::json summary_error_json(const char* code_name);

template <typename Result, typename Work, typename Refusal, typename Failure>
void BlockStore::submit(JobClass job_class, const char* operation, Work work,
                        boost::asio::any_io_executor completion,
                        std::function<void(Result)> callback, Refusal refusal, Failure failure,
                        Placement placement) {
  if (!admit(job_class)) {
    callback(refusal());
    return;
  }
  auto job = [this, job_class, operation, work = std::move(work),
              completion = std::move(completion), callback = std::move(callback),
              failure = std::move(failure)]() mutable {
    Result result;
    try {
      result = work();
    } catch (...) {
      result = failure(code_for_exception(std::current_exception(), operation));
    }
    std::string settling;
    if constexpr (requires { result.settling_commit_id; }) settling = result.settling_commit_id;
    // A completion given the pool itself runs here at once, on the thread
    // that did the work: the caller's costly reply is built off its own
    // thread without a further hop.
    auto answer = [completion = std::move(completion), callback = std::move(callback),
                   result = std::move(result)]() mutable {
      boost::asio::dispatch(completion, [callback = std::move(callback),
                                         result = std::move(result)]() mutable {
        callback(std::move(result));
      });
    };
    if (settling.empty()) {
      answer();
    } else {
      context_.answer_once_settled(settling, std::move(answer));
    }
    release(job_class);
  };
  if (placement != Placement::file_pool && job_class == JobClass::file && large_jobs_) {
    if (placement == Placement::large_read && large_reads_) {
      return large_reads_->post(std::move(job));
    }
    return boost::asio::post(large_jobs_, std::move(job));
  }
  boost::asio::post(pool_for(job_class), std::move(job));
}

}  // namespace qel::storage
