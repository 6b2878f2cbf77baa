/*
 * Puts the block operations behind an asynchronous interface: a call such as read or write packs
 * its arguments into a job, submits it, and says how a refusal or an escaped exception becomes a
 * result for the callback. Admission counts pending jobs and turns away those over a limit, so a
 * busy store answers SERVICE_UNAVAILABLE instead of queueing without end. The same object runs
 * journal recovery, its retries and the start-up scans, which share one store context with the
 * reader and the writer. Recovery empties the manifest cache, so it belongs before the scan that
 * fills it.
 */
#include "storage/block_store.h"

#include <system_error>

#include "storage/journal_recovery.h"
#include "storage/metadata_index.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"
#include "telemetry/metrics_collector.h"

namespace qel::storage {

namespace {

template <typename Result>
Result refused() {
  // Handed to submit as a function, so this result is built only when a job is turned away.
  Result result;
  result.code = ErrorCode::SERVICE_UNAVAILABLE;
  return result;
}

template <typename Result>
auto failed_with() {
  // A function rather than a result, because the code is known only once a job has failed.
  return [](ErrorCode code) {
    Result result;
    result.code = code;
    return result;
  };
}

// JSON answers have no code member to set, so refusals and failures take the form of
// summary_error_json instead.
nlohmann::json summary_refusal() { return summary_error_json("SERVICE_UNAVAILABLE"); }

nlohmann::json summary_failure(ErrorCode code) {
  // The temporary string lives until the whole expression ends, by which time the name has been
  // copied into the JSON value.
  return summary_error_json(std::string(protocol::error_code_name(code)).c_str());
}

}  // namespace

nlohmann::json summary_error_json(const char* code_name) {
  return nlohmann::json{{"status", "error"}, {"error", code_name}};
}

// Background jobs get a pool of their own only when the flag is set and a pool is given; otherwise
// both job classes share file_pool and its count. A background_queue_max of 0 means 256. The scan
// and retry tasks capture `this`, so the store must stay in place while they can run.
BlockStore::BlockStore(boost::asio::io_context& io_ctx, boost::asio::thread_pool& file_pool,
                       const qel::StorageConfig& storage, std::uint32_t file_pool_queue_max,
                       telemetry::MetricsCollector* metrics, bool priority_worker_pools,
                       std::uint32_t background_queue_max,
                       boost::asio::thread_pool* priority_pool, FileOps ops)
    : io_ctx_(io_ctx),
      file_pool_(file_pool),
      priority_pool_(priority_pool),
      priority_worker_pools_(priority_worker_pools && priority_pool != nullptr),
      file_pool_queue_max_(file_pool_queue_max),
      background_queue_max_(background_queue_max == 0 ? 256 : background_queue_max),
      metrics_(metrics),
      context_(StoreSettings::from_config(storage), metrics, std::move(ops)),
      writer_(context_),
      reader_(context_),
      scans_([this](const std::atomic<bool>& stop) {
        try {
          scan_store(stop);
        } catch (const std::exception& e) {
          // Only space and the cache's warmth are lost: listings keep walking.
          telemetry::write_stderr_line(std::string("block_store start-up scan: ") + e.what());
        }
      }),
      recovery_retry_([this] {
        try {
          JournalRecovery(context_).retry_left_records();
        } catch (const std::exception& e) {
          // What was left stays left: the next retry tries again.
          telemetry::write_capped_stderr_line("block_store: recovery retry",
                                              std::string("block_store: recovery retry: ") + e.what());
        }
        // Tells the retry task whether records are still left, also after an attempt that ended in
        // an exception.
        return context_.recovery_outcome().anything_left();
      }) {
  // Set in the body, when recovery_retry_ has been constructed, because a commit that leaves a
  // record uses this hook to wake it.
  context_.set_record_left_hook([this] { recovery_retry_.wake(); });
}

// Retries stop and the cache is emptied before recovery runs, and retries start again only with
// its outcome known. If recovery throws, they stay stopped and the exception reaches the caller.
void BlockStore::recover_journal() {
  // A retry of the last recovery's records must not run beside this one.
  recovery_retry_.stop();
  // Whatever a standby cached may describe another writer's older files.
  context_.manifest_cache().clear();
  JournalRecovery(context_).recover_journal();
  // Running even with nothing left: a live commit may leave a record.
  recovery_retry_.start(context_.recovery_outcome().anything_left());
}

void BlockStore::give_up_recovery() {
  // Stopped first, so that no retry is at work on the outcome being given up.
  recovery_retry_.stop();
  context_.give_up_recovery_outcome();
}

nlohmann::json BlockStore::recovery_status() const {
  // One snapshot serves the block count, the refusal flag and the paths, so these agree with each
  // other. The retry time is read separately and may belong to a later attempt.
  const RecoveryOutcome outcome = context_.recovery_outcome();
  nlohmann::json unreadable = nlohmann::json::array();
  for (const auto& [path, left] : outcome.records) {
    // Only records that cannot be read are listed by path; those left for another reason are not.
    if (left.unreadable) unreadable.push_back(path.string());
  }
  return nlohmann::json{{"unsettled_blocks", outcome.blocks().size()},
                        {"every_block_refused", outcome.every_block()},
                        {"unreadable_records", std::move(unreadable)},
                        {"last_retry_at_ms", recovery_retry_.last_attempt_at_ms()}};
}

std::string BlockStore::refusal_reason() const {
  const RecoveryOutcome outcome = context_.recovery_outcome();
  // A store that refuses only some of its blocks gives no reason here.
  if (!outcome.every_block()) return {};
  // Tested first, because a walk cut short may not have met all the records, and a count of them
  // would then mislead.
  if (outcome.walk_cut) {
    return "storage: the journal could not be walked; every block answers IO_ERROR until a "
           "retry walks it";
  }
  return "storage: " + std::to_string(outcome.unreadable_count()) +
         " commit record(s) cannot be read; every block answers IO_ERROR until they are";
}

void BlockStore::run_start_up_scans() {
  // Nothing sets this flag, so the scan runs to its end on the calling thread, and its exceptions
  // reach the caller.
  const std::atomic<bool> never{false};
  scan_store(never);
}

// Clean-up of temporary files comes first and runs whether or not the manifest cache is on. Both
// steps receive `stop`, and it is also tested between them, so a stop during the clean-up keeps
// the index from being loaded.
void BlockStore::scan_store(const std::atomic<bool>& stop) {
  JournalRecovery(context_).remove_temporary_files(stop);
  if (context_.settings().manifest_cache_on() && !stop.load()) {
    MetadataIndex(context_).load_metadata_index(stop);
  }
}

// Uses the priority pool when there is one, otherwise the file pool. Exceptions end in the handler
// given to scans_ in the constructor.
void BlockStore::start_start_up_scans() { scans_.start(pool_for(JobClass::background)); }

void BlockStore::read(const std::string& block_id, ReadCallback callback) {
  read(block_id, io_ctx_.get_executor(), std::move(callback));
}

void BlockStore::read(const std::string& block_id, boost::asio::any_io_executor completion,
                      ReadCallback callback) {
  // kNeverOpen makes this overload deliver the bytes themselves, however large the body is.
  read(block_id, BlockReader::kNeverOpen, std::move(completion), std::move(callback));
}

void BlockStore::read(const std::string& block_id, std::uint64_t open_above,
                      boost::asio::any_io_executor completion, ReadCallback callback) {
  // The size is unknown until the job runs, so a hint from earlier reads and writes chooses the
  // placement. If a block guessed small turns out large, this read stays where it was placed and
  // the corrected hint serves the next one.
  const bool guessed_large = large_blocks_.large(block_id);
  submit<ReadResult>(
      JobClass::file, "do_read",
      [this, block_id, guessed_large, open_above] {
        ReadResult result = do_read(block_id, open_above);
        // Only a wrong guess is noted: a read takes the hints' lock once.
        if (result.ok && large_blocks_.large_size(result.size) != guessed_large) {
          large_blocks_.note(block_id, result.size);
        }
        return result;
      },
      std::move(completion), std::move(callback), refused<ReadResult>, failed_with<ReadResult>(),
      guessed_large ? Placement::large_read : Placement::file_pool);
}

void BlockStore::get_block_info(const std::string& block_id, BlockInfoCallback callback) {
  submit<BlockInfo>(
      JobClass::file, "do_get_block_info", [this, block_id] { return do_get_block_info(block_id); },
      std::move(callback), refused<BlockInfo>, failed_with<BlockInfo>());
}

void BlockStore::read_range(const std::string& block_id, std::uint64_t offset,
                            std::uint64_t length, ReadRangeCallback callback) {
  submit<ReadRangeResult>(
      JobClass::file, "do_read_range",
      [this, block_id, offset, length] { return do_read_range(block_id, offset, length); },
      std::move(callback), refused<ReadRangeResult>, failed_with<ReadRangeResult>());
}

void BlockStore::write(const std::string& block_id, Bytes bytes, CommitOptions options,
                       WriteCallback callback) {
  write(block_id, std::move(bytes), std::move(options), io_ctx_.get_executor(),
        std::move(callback));
}

void BlockStore::write(const std::string& block_id, Bytes bytes, CommitOptions options,
                       boost::asio::any_io_executor completion, WriteCallback callback) {
  // The size must be taken before bytes is moved into the job. This sets the hint before the write
  // has succeeded; a later read that finds a size of the other kind corrects it.
  const bool large = large_blocks_.note(block_id, bytes.size());
  submit<WriteResult>(
      JobClass::file, "do_write",
      [this, block_id, bytes = std::move(bytes), options = std::move(options)]() mutable {
        // options is moved out of the job, which is why the lambda is mutable and can run only
        // once.
        return do_write(block_id, bytes, std::move(options));
      },
      std::move(completion), std::move(callback), refused<WriteResult>,
      failed_with<WriteResult>(), large ? Placement::large_write : Placement::file_pool);
}

void BlockStore::run_large_jobs_on(boost::asio::any_io_executor executor,
                                   std::size_t reads_at_once) {
  large_jobs_ = std::move(executor);
  // Built from large_jobs_, since executor has been moved from. With reads_at_once at 0 no gate is
  // made and large_reads_ keeps its value.
  if (reads_at_once != 0) large_reads_ = std::make_shared<JobGate>(large_jobs_, reads_at_once);
}

void BlockStore::write_with_defaults(const std::string& block_id, Bytes bytes,
                                     WriteCallback callback) {
  write(block_id, std::move(bytes), CommitOptions{}, std::move(callback));
}

// Takes charge of the staged file: a refusal and an escaped exception both delete it here, while
// for a job that returns normally its fate is left to do_write_from_file.
void BlockStore::write_from_file(const std::string& block_id, std::string staged_path,
                                 std::uint64_t expected_bytes, CommitOptions options,
                                 WriteCallback callback) {
  const FileOps& ops = context_.ops();
  // The file has not been looked at yet, so the placement rests on the size the caller expects.
  const bool large = large_blocks_.note(block_id, expected_bytes);
  submit<WriteResult>(
      JobClass::file, "do_write_from_file",
      [this, block_id, staged_path, expected_bytes, options = std::move(options)]() mutable {
        return do_write_from_file(block_id, staged_path, expected_bytes, std::move(options));
      },
      io_ctx_.get_executor(), std::move(callback),
      [&ops, &staged_path] {
        // Refused before any job exists: the staged file is still ours.
        ops.unlink(staged_path.c_str());
        return refused<WriteResult>();
      },
      [&ops, staged_path](ErrorCode code) {
        // This can run after write_from_file has returned, hence the path captured by value; the
        // refusal above borrows the parameter and so must be called before the return.
        ops.unlink(staged_path.c_str());
        return failed_with<WriteResult>()(code);
      },
      large ? Placement::large_write : Placement::file_pool);
}

// Scrubs, like summaries and snapshots, are background jobs: with priority pools on they count
// against their own limit and cannot use up the places of reads and writes.
void BlockStore::scrub(const std::string& block_id, ScrubCallback callback) {
  submit<ScrubResult>(
      JobClass::background, "do_scrub", [this, block_id] { return do_scrub(block_id); },
      std::move(callback), refused<ScrubResult>, failed_with<ScrubResult>());
}

void BlockStore::append(const std::string& block_id, Bytes bytes, CommitOptions options,
                        AppendCallback callback) {
  submit<AppendResult>(
      JobClass::file, "do_append",
      [this, block_id, bytes = std::move(bytes), options = std::move(options)]() mutable {
        return do_append(block_id, bytes, std::move(options));
      },
      std::move(callback), refused<AppendResult>,
      // Whatever escapes an append is reported as an I/O failure.
      [](ErrorCode) { return failed_with<AppendResult>()(ErrorCode::IO_ERROR); });
}

void BlockStore::append(const std::string& block_id, const Bytes& bytes,
                        std::uint64_t expected_size, AppendCallback callback) {
  // Copied because the job may run after the caller's reference has gone; a caller done with its
  // buffer can use the moving overload.
  append(block_id, Bytes(bytes), expected_size, std::move(callback));
}

void BlockStore::append(const std::string& block_id, Bytes&& bytes, std::uint64_t expected_size,
                        AppendCallback callback) {
  CommitOptions options;
  // Zero stands for no expectation: 4096 sets the flag, 0 leaves it false. To have a size of zero
  // expected, call the overload that takes CommitOptions.
  options.has_expected_size = expected_size != 0;
  options.expected_size = expected_size;
  append(block_id, std::move(bytes), std::move(options), std::move(callback));
}

void BlockStore::apply_commit(nlohmann::json commit, Bytes body, ApplyCommitCallback callback) {
  submit<ApplyCommitResult>(
      JobClass::file, "do_apply_commit",
      [this, commit = std::move(commit), body = std::move(body)] {
        return do_apply_commit(commit, body);
      },
      std::move(callback), refused<ApplyCommitResult>, failed_with<ApplyCommitResult>());
}

void BlockStore::folder_summary(const std::string& prefix, JsonCallback callback,
                                std::size_t max_listing_bytes) {
  submit<nlohmann::json>(
      JobClass::background, "do_folder_summary",
      [this, prefix, max_listing_bytes] { return do_folder_summary(prefix, max_listing_bytes); },
      std::move(callback),
      summary_refusal, summary_failure);
}

void BlockStore::cluster_snapshot(JsonCallback callback) {
  submit<nlohmann::json>(
      JobClass::background, "do_cluster_snapshot", [this] { return do_cluster_snapshot(); },
      std::move(callback), summary_refusal, summary_failure);
}

// Queues work supplied by the caller as a background job. The operation name goes on as a bare
// pointer, so pass a string that outlives the job, such as a literal.
void BlockStore::read_files(const char* operation, std::function<nlohmann::json()> work,
                            JsonCallback callback) {
  submit<nlohmann::json>(JobClass::background, operation, std::move(work), std::move(callback),
                         summary_refusal, summary_failure);
}

// Each success must be matched by one release for the same job class, or the count stays raised
// and places are lost for good. With a limit of 256, a call that finds 255 pending is admitted,
// and one that finds 256 is refused and counted in the metrics.
bool BlockStore::admit(JobClass job_class) {
  bool background = job_class == JobClass::background && priority_worker_pools_;
  auto& pending = background ? background_pending_ : file_pool_pending_;
  std::uint32_t limit = background ? background_queue_max_ : file_pool_queue_max_;
  if (pending.load() >= limit) {
    if (metrics_) metrics_->worker_pool_rejected_tasks.fetch_add(1);
    return false;
  }
  // fetch_add returns the count before the addition, so 1 is added to publish a depth that
  // includes this job.
  publish_depth(job_class, pending.fetch_add(1) + 1);
  return true;
}

void BlockStore::release(JobClass job_class) {
  // The same test as in admit, so a job is taken off the counter it was added to.
  bool background = job_class == JobClass::background && priority_worker_pools_;
  auto& pending = background ? background_pending_ : file_pool_pending_;
  publish_depth(job_class, pending.fetch_sub(1) - 1);
}

void BlockStore::publish_depth(JobClass job_class, std::uint32_t count) {
  if (!metrics_) return;
  bool background = job_class == JobClass::background && priority_worker_pools_;
  // A background count is published with the file pool's pending jobs added, 3 and 5 giving 8;
  // otherwise the count goes out as passed.
  metrics_->set_worker_pool_queue_depth(background ? count + file_pool_pending_.load() : count);
}

boost::asio::thread_pool& BlockStore::pool_for(JobClass job_class) {
  // priority_pool_ is not null here, as the constructor turns the flag off without a pool. The
  // condition must match the one in admit, so that a job is counted against the pool it runs on.
  if (job_class == JobClass::background && priority_worker_pools_) return *priority_pool_;
  return file_pool_;
}

// Rethrows the exception to find its type, logs it and picks the code. The pointer must hold an
// exception, since rethrowing a null one is undefined.
ErrorCode BlockStore::code_for_exception(std::exception_ptr error, const char* operation) {
  try {
    std::rethrow_exception(error);
  } catch (const nlohmann::json::exception& e) {
    // JSON exceptions derive from std::exception, so this handler must come first or they would
    // answer IO_ERROR. The first string leaves out the message, so it is the same for each failure
    // of one operation.
    telemetry::write_capped_stderr_line("block_store " + std::string(operation) + " exception",
                                        "block_store " + std::string(operation) +
                                            " exception: " + e.what());
    return ErrorCode::INVALID_PAYLOAD;
  } catch (const std::exception& e) {
    telemetry::write_capped_stderr_line("block_store " + std::string(operation) + " exception",
                                        "block_store " + std::string(operation) +
                                            " exception: " + e.what());
  } catch (...) {
    telemetry::write_capped_stderr_line(
        "block_store " + std::string(operation) + " exception",
        "block_store " + std::string(operation) + " unknown exception");
  }
  // Reached from the last two handlers: whatever is not a JSON exception counts as an I/O failure.
  return ErrorCode::IO_ERROR;
}

}  // namespace qel::storage
