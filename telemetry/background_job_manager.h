#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"
#include "telemetry/tick_clock.h"

namespace qel::telemetry {

class JsonWriter;

// The longest period a job keeps: every unsigned 32-bit setting (about 136
// years), still well inside what a steady timer can wait.
inline constexpr std::int64_t kMaxJobPeriodSec = 4294967295;

// What a periodic job is: its action returns a short result text ("ok"), or
// throws a standard exception (status "error" with its message).
struct BackgroundJob {
  std::string name;
  std::string description;
  // 0 runs every second; negative is refused; above kMaxJobPeriodSec it is
  // taken as kMaxJobPeriodSec. Wide enough for every unsigned 32-bit setting.
  std::int64_t period_sec = 0;
  std::function<std::string()> action;
  bool aligned = false;  // runs on Unix-time multiples of the period
};

// Runs periodic jobs on steady timers of the shared I/O context and writes
// the state of every job to the "background_jobs" stream after each run.
// A job never overlaps itself (its next wait is armed when its run ends);
// different jobs may run at once on different I/O threads.
//
// The manager must outlive the I/O context's last run: completions refer to
// it by address. The writer must outlive the manager.
class BackgroundJobManager {
 public:
  BackgroundJobManager(boost::asio::io_context& io, JsonWriter* writer,
                       TickClock clock = system_tick_clock());
  ~BackgroundJobManager();

  BackgroundJobManager(const BackgroundJobManager&) = delete;
  BackgroundJobManager& operator=(const BackgroundJobManager&) = delete;

  // Adds a job with status "pending". Call only before start(), from one
  // thread. Throws std::invalid_argument for a negative period (no setting
  // can give one); a longer period than kMaxJobPeriodSec is cut to it.
  void add_job(BackgroundJob job);

  // Runs every non-aligned job at once on the calling thread and arms timers
  // for the aligned ones; writes one more status line when any is aligned.
  void start();

  // Sets status and last result of the first job named `name` (its times
  // stay), then writes a status line, also when no job has that name.
  // Callable from any thread. A result set while the job's action runs is
  // kept over the action's own text (a relay answer can beat the return).
  void set_job_result(const std::string& name, const std::string& status,
                      const std::string& detail) EXCLUDES(mutex_);

  // No job runs after this; pending waits are cancelled.
  void stop();

  // The "jobs" array of a status line (for diagnostics and tests).
  nlohmann::json jobs_status() const EXCLUDES(mutex_);

 private:
  struct Job {
    std::string name;
    std::string description;
    std::uint32_t period_sec = 0;
    std::function<std::string()> action;
    bool aligned = false;
    // Guarded by the manager's mutex_ (out of reach of the lock analysis).
    std::string status = "pending";
    std::string last_result;
    std::int64_t last_run_ts = 0;
    std::int64_t next_run_ts = 0;
    bool running = false;
    bool result_set_while_running = false;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };

  void schedule(Job& job, bool first) EXCLUDES(mutex_);
  void on_timer(Job& job) EXCLUDES(mutex_);
  void run_job(Job& job) EXCLUDES(mutex_);
  void write_status() EXCLUDES(mutex_);

  // Set at construction.
  boost::asio::io_context& io_;
  JsonWriter* writer_;  // not owned
  const TickClock clock_;

  std::vector<std::unique_ptr<Job>> jobs_;  // fixed after start()
  std::atomic<bool> stopped_{false};
  mutable Mutex mutex_;
};

}  // namespace qel::telemetry
