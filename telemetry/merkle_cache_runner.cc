/*
 * Drives one merkle rebuild at a time, from the decision to run through to the status file. A pass
 * gathers its inputs, lets the trigger decide, obtains leave to write, then claims the marker and
 * rebuilds. Afterwards the marker is settled and the next run scheduled before the status is
 * written. The enabled hook is asked again along the way, since the answer can change during a
 * rebuild.
 */
#include "telemetry/merkle_cache_runner.h"

#include <exception>
#include <thread>

#include "telemetry/merkle_cache_files.h"
#include "telemetry/log_line.h"

namespace qel::storage {

namespace {

// Calls the pass's end_writing hook on every way out.
class WritingScope {
 public:
  explicit WritingScope(const std::function<void()>& end) : end_(end) {}
  ~WritingScope() {
    if (end_) end_();
  }
  WritingScope(const WritingScope&) = delete;
  WritingScope& operator=(const WritingScope&) = delete;

 private:
  // A reference, so the function must outlive the scope; here it belongs to the runner's hooks_.
  const std::function<void()>& end_;
};

}  // namespace

MerkleCacheRunner::MerkleCacheRunner(std::string blocks_dir, std::string data_dir,
                                     MerkleCacheHooks hooks)
    : blocks_dir_(std::move(blocks_dir)), data_dir_(std::move(data_dir)), hooks_(std::move(hooks)) {}

bool MerkleCacheRunner::run_pass(const std::function<bool()>& stop_requested) {
  if (hooks_.before_pass) hooks_.before_pass();
  const bool enabled = hooks_.enabled && hooks_.enabled();
  const bool dirty = enabled && merkle_cache_is_dirty(data_dir_);
  const MerkleTriggerReason reason = trigger_.decide(enabled, dirty, hooks_.steady_now());
  if (reason == MerkleTriggerReason::none) return false;
  if (hooks_.begin_writing && !hooks_.begin_writing()) return false;
  // Created only after begin_writing has agreed, so a refused pass makes no end_writing call. It
  // is destroyed on return, after the status file is written.
  const WritingScope writing(hooks_.end_writing);

  // Claimed whatever the reason for the run, so a marker that appeared after the dirty test is
  // covered too. An empty claim is normal for a run without a marker.
  const std::string claimed = merkle_cache_claim_dirty(data_dir_);
  const std::int64_t last_run_ts = hooks_.unix_now();
  const auto start = hooks_.steady_now();
  // These starting values describe a failure; only a rebuild that returns true changes status to
  // "ok".
  std::string status = "error";
  std::string result;
  bool ok = false;
  MerkleRebuildOptions options;
  // A writer that gives its lock up meanwhile drops the result: from then on
  // the roots file is the next writer's to replace.
  options.stop_requested = [this, &stop_requested] {
    return (stop_requested && stop_requested()) || !hooks_.enabled();
  };
  try {
    ok = hooks_.rebuild(blocks_dir_, data_dir_, options);
    if (ok) {
      status = "ok";
      result = "обновлён: " + merkle_trigger_name(reason);
      telemetry::write_stderr_line("merkle_cache: " + result);
    } else {
      result = "ошибка пересчёта";
    }
  } catch (const std::exception& e) {
    ok = false;
    result = e.what();
    telemetry::write_stderr_line("merkle_cache: " + result);
  } catch (...) {
    ok = false;
    result = "unknown error";
    telemetry::write_stderr_line("merkle_cache: unknown error");
  }
  const auto end = hooks_.steady_now();
  // The claim goes back either way, so a request for a rebuild is never lost.
  merkle_cache_finish_dirty(data_dir_, claimed, ok);
  trigger_.schedule_next(hooks_.steady_now(), ok);
  if (!hooks_.enabled()) return true;  // the status is the writer's to report

  const std::int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  if (!result.empty() && duration_ms >= 1) result += " (" + std::to_string(duration_ms) + " ms)";
  // A run started at 1000 reports its next run as 1300 after success and 1015 after failure, the
  // same intervals trigger_ is built with.
  write_merkle_status(data_dir_, last_run_ts, last_run_ts + (ok ? 300 : 15), status, result,
                      duration_ms);
  return true;
}

void MerkleCacheRunner::run(const std::function<bool()>& stop_requested) {
  while (!(stop_requested && stop_requested())) {
    // A pass that ran is followed at once by another, which sees a marker created meanwhile
    // without the one-second wait.
    if (!run_pass(stop_requested)) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace qel::storage
