/*
 * Runs the flushes of concurrent callers as rounds of jobs. flush puts its targets into a round,
 * and the callers waiting on that round, with the flusher threads, claim its jobs one at a time.
 * One mutex guards the rounds and is released just around the system calls. Whoever finishes a
 * round's last job completes it, which also starts the round that formed meanwhile. A round goes
 * from forming to flushing to done and gains no jobs once the mutex is released after its start.
 */
#include "storage/group_commit.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>

#include "telemetry/metrics_collector.h"
#include "telemetry/mutex_lock.h"

namespace qel::storage {

namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// run_job clears errno first, so a failure that sets none becomes EIO instead of 0, which would
// read as success.
int last_error() { return errno != 0 ? errno : EIO; }

}  // namespace

FlushTarget FlushTarget::directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare name such as "a.txt" has no parent path; "." gives the flush a directory it can open.
  return FlushTarget{-1, dir.empty() ? std::filesystem::path(".") : dir};
}

GroupCommit::GroupCommit(FileOps ops, bool shared, std::uint32_t window_ms,
                         telemetry::MetricsCollector* metrics, unsigned flushers)
    : ops_(std::move(ops)),
      shared_(shared),
      window_ms_(window_ms == 0 ? 10 : window_ms),
      metrics_(metrics) {
  if (!ops_.parallel_flush) flushers = 0;
  for (unsigned i = 0; i < flushers; ++i) flushers_.emplace_back([this] { flusher_loop(); });
}

GroupCommit::~GroupCommit() {
  {
    // Set under the mutex, so a flusher between its check and its wait cannot miss the wake-up.
    telemetry::MutexLock lock(mutex_);
    stopping_ = true;
  }
  help_wanted_changed_.notify_all();
  for (auto& flusher : flushers_) flusher.join();
}

std::vector<int> GroupCommit::flush(const std::vector<FlushTarget>& targets) {
  if (targets.empty()) return {};
  telemetry::MutexLock lock(mutex_);
  RoundPtr round;
  if (!shared_ || rounds_flushing_ == 0) {
    round = std::make_shared<Round>();
    round->first_queued_ms = steady_ms();
    start(round);  // no jobs yet: nobody can claim one before they are added
  } else {
    if (!next_) {
      next_ = std::make_shared<Round>();
      next_->first_queued_ms = steady_ms();
    }
    round = next_;
  }
  // Still the same hold of the mutex as start above, so no other thread sees this round without
  // its jobs.
  std::vector<std::size_t> jobs = add(*round, targets);
  if (round->state == State::flushing) {
    ask_for_help(round);
  } else {
    // Wait for the round in flight to end; one that takes longer than the
    // window no longer holds this one back.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(window_ms_);
    while (round->state == State::forming) {
      // The state is checked again after a timeout, because complete may have started the round
      // before this thread got the mutex back.
      if (!changed_.wait_until(mutex_, deadline) && round->state == State::forming) {
        // Later callers must form a new round: a job added to a flushing round could move the job
        // another thread is running.
        next_.reset();
        start(round);
        ask_for_help(round);
      }
    }
  }
  work(round);
  while (round->state != State::done) changed_.wait(mutex_);
  std::vector<int> results;
  results.reserve(jobs.size());
  // Targets that share a job share its error: fd 5, directory a, directory a in an empty round
  // give indexes 0, 1, 1.
  for (std::size_t job : jobs) results.push_back(round->jobs[job].error);
  return results;
}

std::size_t GroupCommit::queued_requests() {
  telemetry::MutexLock lock(mutex_);
  return next_ ? next_->requests : 0;
}

std::vector<std::size_t> GroupCommit::add(Round& round, const std::vector<FlushTarget>& targets) {
  std::vector<std::size_t> indexes;
  indexes.reserve(targets.size());
  for (const auto& target : targets) {
    if (target.fd < 0) {
      auto [known, added] = round.directory_jobs.try_emplace(target.directory, round.jobs.size());
      if (added) round.jobs.push_back(Job{-1, target.directory, 0});
      indexes.push_back(known->second);
    } else {
      indexes.push_back(round.jobs.size());
      round.jobs.push_back(Job{target.fd, {}, 0});
    }
  }
  // Counts targets, not jobs: the example of two equal directories and one file adds 3 requests
  // but 2 jobs.
  round.requests += targets.size();
  return indexes;
}

void GroupCommit::start(const RoundPtr& round) {
  round->state = State::flushing;
  round->started_ms = steady_ms();
  ++rounds_flushing_;
  changed_.notify_all();
}

void GroupCommit::ask_for_help(const RoundPtr& round) {
  // A single job is run by the caller itself, so waking a flusher would gain nothing.
  if (flushers_.empty() || round->jobs.size() < 2) return;
  help_wanted_.push_back(round);
  help_wanted_changed_.notify_all();
}

void GroupCommit::work(const RoundPtr& round) {
  // Without parallel flushes the first worker runs every job in order.
  if (!ops_.parallel_flush && round->worked) return;
  round->worked = true;
  while (round->claimed < round->jobs.size()) {
    // Claimed before the mutex is released, so no two threads run the same job.
    Job& job = round->jobs[round->claimed++];
    mutex_.unlock();
    int error = run_job(job);
    mutex_.lock();
    job.error = error;
    if (++round->finished == round->jobs.size()) complete(round);
  }
}

void GroupCommit::complete(const RoundPtr& round) {
  round->state = State::done;
  --rounds_flushing_;
  if (shared_ && metrics_ != nullptr) {
    // A round formed at 100 ms and started at 107 ms reports a wait of 7.
    std::int64_t wait = round->started_ms - round->first_queued_ms;
    metrics_->record_group_fsync(round->requests, static_cast<std::uint64_t>(wait < 0 ? 0 : wait),
                                 static_cast<std::uint64_t>(steady_ms() - round->started_ms));
  }
  if (next_) {
    // Cleared before the start, so callers arriving later cannot join a round already flushing.
    RoundPtr next = std::move(next_);
    next_.reset();
    start(next);
    ask_for_help(next);
  }
  changed_.notify_all();
}

int GroupCommit::run_job(const Job& job) const {
  errno = 0;
  if (job.fd >= 0) return ops_.fsync(job.fd) == 0 ? 0 : last_error();
  int fd = ops_.open(job.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return last_error();
  int error = ops_.fsync(fd) == 0 ? 0 : last_error();
  // A close error counts only when the fsync succeeded; otherwise the earlier error is kept.
  if (ops_.close(fd) != 0 && error == 0) error = last_error();
  return error;
}

void GroupCommit::flusher_loop() {
  telemetry::MutexLock lock(mutex_);
  while (true) {
    while (!stopping_ && help_wanted_.empty()) help_wanted_changed_.wait(mutex_);
    if (stopping_) return;
    RoundPtr round = help_wanted_.front();
    // work leaves the round in the queue, so a fully claimed one is dropped here by the next
    // flusher to look.
    if (round->claimed >= round->jobs.size()) {
      help_wanted_.pop_front();
      continue;
    }
    work(round);
  }
}

}  // namespace qel::storage
