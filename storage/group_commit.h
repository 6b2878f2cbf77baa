#pragma once

// Makes files and directory entries durable in rounds. A caller hands over
// everything one step of its commit needs flushed (the data of written
// files, the directories of renamed ones) and blocks until all of it is on
// disk. The flushes of a round run side by side: concurrent fsyncs share the
// file system's journal commit, serial ones each pay one.
//
// Shared across writers (group_fsync on): the first caller with no round in
// flight flushes at once; callers arriving meanwhile form the next round,
// which one of them flushes as soon as the current round ends, or after
// `window_ms` when the current round is still flushing then. Each distinct
// directory is flushed once per round: its flush covers every rename done
// before it started, and every caller renamed before it queued.
// Not shared (group_fsync off): each call is a round of its own.
//
// A failed flush fails exactly the requests it covers (a directory's, every
// request of that directory in the round) and is never retried into a
// success.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "storage/file_ops.h"
#include "telemetry/cond_var.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {
class MetricsCollector;
}

namespace qel::storage {

// One thing to make durable: the data of an open file, or the entries of a
// directory (named by path; opened and closed by the flush).
struct FlushTarget {
  int fd = -1;
  std::filesystem::path directory;

  static FlushTarget file(int fd) { return FlushTarget{fd, {}}; }
  static FlushTarget directory_of(const std::filesystem::path& path);
};

class GroupCommit {
 public:
  // Flushes with ops.fsync, on `flushers` threads of its own plus the
  // waiting callers' threads; with ops.parallel_flush false, or no
  // flushers, one flush at a time on a caller's thread, in request order.
  // metrics (may be null) gets record_group_fsync once per shared round and
  // must outlive this object.
  GroupCommit(FileOps ops, bool shared, std::uint32_t window_ms,
              telemetry::MetricsCollector* metrics, unsigned flushers = kDefaultFlushers);
  // Joins the flushers; no call may be running.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Enough that a commit's data round (six files) runs in one wave.
  static constexpr unsigned kDefaultFlushers = 8;

  // Makes every target durable; blocks the calling thread until its round
  // has been flushed. One result per target, in order: 0, or the errno of
  // the flush (or of opening the directory) that failed for it. Descriptors
  // stay open; the caller closes them after the call.
  std::vector<int> flush(const std::vector<FlushTarget>& targets) EXCLUDES(mutex_);

  // Requests waiting for the round in flight to end (for tests and probes).
  std::size_t queued_requests() EXCLUDES(mutex_);

 private:
  struct Job {
    int fd = -1;
    std::filesystem::path directory;
    int error = 0;
  };
  enum class State { forming, flushing, done };
  struct Round {
    std::vector<Job> jobs;
    std::map<std::filesystem::path, std::size_t> directory_jobs;  // one job per directory
    std::size_t requests = 0;
    std::int64_t first_queued_ms = 0;
    std::int64_t started_ms = 0;
    // Guarded by the GroupCommit's mutex_ (out of reach of the analysis in
    // a nested record; every function that touches them requires it).
    State state = State::forming;
    std::size_t claimed = 0;
    std::size_t finished = 0;
    bool worked = false;
  };
  using RoundPtr = std::shared_ptr<Round>;

  // Adds the targets to the round; returns the job index of each.
  static std::vector<std::size_t> add(Round& round, const std::vector<FlushTarget>& targets);
  // Called with mutex_ held: the round starts flushing; once its jobs are
  // added, ask_for_help wakes the flushers.
  void start(const RoundPtr& round) REQUIRES(mutex_);
  void ask_for_help(const RoundPtr& round) REQUIRES(mutex_);
  // Runs unclaimed jobs of the round until none is left, dropping mutex_
  // around each flush.
  void work(const RoundPtr& round) REQUIRES(mutex_);
  // Called with mutex_ held by whoever finished the round's last job.
  void complete(const RoundPtr& round) REQUIRES(mutex_);
  int run_job(const Job& job) const;
  void flusher_loop() EXCLUDES(mutex_);

  const FileOps ops_;
  const bool shared_;
  const std::uint32_t window_ms_;
  telemetry::MetricsCollector* const metrics_;

  telemetry::Mutex mutex_;
  telemetry::CondVar changed_;  // a round changed state
  telemetry::CondVar help_wanted_changed_;
  std::size_t rounds_flushing_ GUARDED_BY(mutex_) = 0;
  RoundPtr next_ GUARDED_BY(mutex_);
  std::deque<RoundPtr> help_wanted_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> flushers_;
};

}  // namespace qel::storage
