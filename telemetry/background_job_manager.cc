/*
 * Runs registered jobs periodically on timers of one io_context and publishes their state through
 * a JSON writer. Once started, a job cycles through on_timer, run_job and schedule, whose timer
 * leads back to on_timer until stop() sets the flag. The mutex covers the result and schedule
 * fields that jobs_status reads, but not the job list itself, so jobs are to be added before
 * start().
 */
#include "telemetry/background_job_manager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "telemetry/json_writer.h"
#include "telemetry/log_line.h"
#include "telemetry/mutex_lock.h"

namespace qel::telemetry {

BackgroundJobManager::BackgroundJobManager(boost::asio::io_context& io, JsonWriter* writer,
                                           TickClock clock)
    : io_(io), writer_(writer), clock_(std::move(clock)) {}

BackgroundJobManager::~BackgroundJobManager() { stop(); }

void BackgroundJobManager::add_job(BackgroundJob job) {
  if (job.period_sec < 0) {
    throw std::invalid_argument("background_jobs: add_job: negative period for " + job.name);
  }
  auto managed = std::make_unique<Job>();
  managed->name = std::move(job.name);
  managed->description = std::move(job.description);
  // The cap is applied while the value still has its wider type, before the narrowing cast.
  managed->period_sec = static_cast<std::uint32_t>(std::min(job.period_sec, kMaxJobPeriodSec));
  managed->action = std::move(job.action);
  managed->aligned = job.aligned;
  // The pending wait keeps a raw pointer to the Job; allocating each one separately keeps that
  // address fixed when the list grows.
  managed->timer = std::make_unique<boost::asio::steady_timer>(io_);
  jobs_.push_back(std::move(managed));
}

void BackgroundJobManager::start() {
  stopped_.store(false);
  bool any_aligned = false;
  for (auto& job : jobs_) {
    if (job->aligned) {
      any_aligned = true;
      schedule(*job, true);
    } else {
      // An unaligned job has its first run right here, on the caller's thread, before start()
      // returns.
      on_timer(*job);
    }
  }
  // Unaligned jobs have already published through on_timer; aligned ones have only been scheduled,
  // so their next run times still need writing.
  if (any_aligned) write_status();
}

void BackgroundJobManager::stop() {
  // Set before the timers are cancelled, so a run in progress sees it and does not schedule itself
  // again.
  stopped_.store(true);
  for (auto& job : jobs_) job->timer->cancel();
}

void BackgroundJobManager::set_job_result(const std::string& name, const std::string& status,
                                          const std::string& detail) {
  {
    // The lock ends with this block because write_status takes the same mutex again through
    // jobs_status. An unknown name changes nothing, though the status is still written.
    MutexLock lock(mutex_);
    for (auto& job : jobs_) {
      if (job->name != name) continue;
      job->status = status;
      job->last_result = detail;
      if (job->running) job->result_set_while_running = true;
      break;
    }
  }
  write_status();
}

void BackgroundJobManager::schedule(Job& job, bool first) {
  const std::int64_t now = clock_.unix_now();
  // A period of 0 becomes one second, which also keeps the modulo below from dividing by zero.
  const std::int64_t p = job.period_sec == 0 ? 1 : job.period_sec;
  std::int64_t next = now + p;
  std::int64_t delay = p;
  if (job.aligned) {
    // Aligned runs fall on multiples of the period in Unix time. With p = 60 and now = 130, r is
    // 10, so the next run is at 180 after 50 seconds. At exactly 120 the first scheduling runs at
    // once, while a later one waits until 180, so a run that ends within its own second is not
    // repeated.
    const std::int64_t r = now % p;
    if (r != 0) {
      next = now + p - r;
      delay = p - r;
    } else if (first) {
      next = now;
      delay = 0;
    }
  }
  {
    MutexLock lock(mutex_);
    job.next_run_ts = next;
  }
  job.timer->expires_after(clock_.wait_for(delay));
  Job* target = &job;
  job.timer->async_wait([this, target](const boost::system::error_code& ec) {
    // A cancelled wait may complete after stop(); it touches nothing.
    if (ec) return;
    on_timer(*target);
  });
}

void BackgroundJobManager::on_timer(Job& job) {
  if (stopped_.load()) return;
  // Whatever a run throws, the job keeps its schedule: a lost chain would
  // silently stop keep-alives or pruning until restart.
  try {
    run_job(job);
  } catch (const std::exception& e) {
    write_stderr_line("background_jobs: run " + job.name + ": " + e.what());
  } catch (...) {
    write_stderr_line("background_jobs: run " + job.name + ": unknown exception");
  }
  // Scheduling after the run keeps a job from overlapping itself. An unaligned period therefore
  // counts from the end of the run: 60 seconds plus a 5 second run puts starts 65 seconds apart.
  if (!stopped_.load()) schedule(job, false);
  write_status();
}

void BackgroundJobManager::run_job(Job& job) {
  const std::int64_t now = clock_.unix_now();
  {
    MutexLock lock(mutex_);
    job.running = true;
    // Cleared before the action starts, so a result reported earlier cannot hide this run's
    // outcome.
    job.result_set_while_running = false;
  }
  std::string status = "ok";
  std::string result;
  try {
    if (!job.action) throw std::bad_function_call();
    // Called without the mutex, since the action may itself call set_job_result, which locks it.
    result = job.action();
  } catch (const std::exception& e) {
    status = "error";
    result = e.what();
  } catch (...) {
    write_stderr_line("background_jobs: run " + job.name + ": unknown exception");
    status = "error";
    result = "unknown error";
  }
  MutexLock lock(mutex_);
  // Updated ahead of the early return below, so a run whose reported result is kept still records
  // its start time.
  job.running = false;
  job.last_run_ts = now;
  // A job that reports its outcome through set_job_result (a relay answer)
  // may have done so before its action returned: the action's interim text
  // must not replace that outcome. A failed action always shows.
  if (job.result_set_while_running && status == "ok") return;
  job.status = std::move(status);
  job.last_result = std::move(result);
}

nlohmann::json BackgroundJobManager::jobs_status() const {
  nlohmann::json jobs = nlohmann::json::array();
  MutexLock lock(mutex_);
  for (const auto& job : jobs_) {
    jobs.push_back({{"name", job->name},
                    {"description", job->description},
                    {"period_sec", job->period_sec},
                    {"last_run_ts", job->last_run_ts},
                    {"next_run_ts", job->next_run_ts},
                    {"status", job->status},
                    {"last_result", job->last_result}});
  }
  return jobs;
}

void BackgroundJobManager::write_status() {
  if (writer_ == nullptr) return;
  nlohmann::json jobs = jobs_status();
  writer_->enqueue("background_jobs",
                   {{"ts", clock_.unix_now()}, {"jobs", std::move(jobs)}, {"schema_version", 1}});
}

}  // namespace qel::telemetry
