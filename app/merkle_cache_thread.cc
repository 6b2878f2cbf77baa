/*
 * Runs a background thread that repeats cache passes through a runner, which reaches back into
 * this class by four hooks. The runner asks to begin writing, and that is granted only while the
 * node is the active writer; the mark it sets stays up until the end hook clears it. Whoever gives
 * the writer role up waits on that mark, while a flag makes the enabled check fail so the pass
 * ends early. The order of locks is role lock first, then the mutex.
 */
#include "app/merkle_cache_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "system/runtime_control.h"
#include "telemetry/merkle_cache_runner.h"
#include "telemetry/merkle_total_blocks.h"
#include "telemetry/mutex_lock.h"

namespace qel::app {

namespace {

// Between idle passes.
constexpr std::chrono::seconds kIdlePause{1};

}  // namespace

MerkleCacheThread::MerkleCacheThread(std::string blocks_dir, std::string data_dir,
                                     std::shared_ptr<system::RuntimeControl> runtime_control,
                                     std::shared_ptr<telemetry::MerkleTotalBlocks> total_blocks)
    : blocks_dir_(std::move(blocks_dir)),
      data_dir_(std::move(data_dir)),
      runtime_control_(std::move(runtime_control)),
      total_blocks_(std::move(total_blocks)) {}

void MerkleCacheThread::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void MerkleCacheThread::stop() {
  // Not joinable before start() or after an earlier stop(), so the destructor may call this again.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool MerkleCacheThread::enabled() const {
  return !cutting_.load() && runtime_control_->is_active_writer() &&
         runtime_control_->holds_writer_lock();
}

bool MerkleCacheThread::begin_writing() {
  bool began = false;
  // Under the role lock: no release can come between the check and the
  // mark, so the release hook sees this pass and waits for it.
  runtime_control_->run_while_writer([this, &began] {
    if (!runtime_control_->is_active_writer()) return;
    telemetry::MutexLock guard(mutex_);
    writing_ = true;
    began = true;
  });
  return began;
}

void MerkleCacheThread::end_writing() {
  telemetry::MutexLock guard(mutex_);
  writing_ = false;
  written_.notify_all();
}

void MerkleCacheThread::stop_writing() {
  telemetry::MutexLock guard(mutex_);
  // Raised before the wait, so enabled() turns false without asking the runtime control.
  // end_writing() takes only the mutex, which the wait lets go, so a pass can finish while the
  // caller keeps the role lock.
  cutting_.store(true);
  while (writing_) written_.wait(mutex_);
  cutting_.store(false);
}

void MerkleCacheThread::run(const std::stop_token& stop) {
  storage::MerkleCacheHooks hooks;
  hooks.enabled = [this] { return enabled(); };
  hooks.before_pass = [this] { total_blocks_->refresh(); };
  hooks.begin_writing = [this] { return begin_writing(); };
  hooks.end_writing = [this] { end_writing(); };
  storage::MerkleCacheRunner runner(blocks_dir_, data_dir_, std::move(hooks));
  const auto stop_requested = [&stop] { return stop.stop_requested(); };
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    if (runner.run_pass(stop_requested)) continue;
    std::unique_lock<std::mutex> lock(pause_mutex);
    // The predicate is constantly false, so a spurious wakeup does not end the pause; only the
    // timeout or a stop request does.
    pause.wait_for(lock, stop, kIdlePause, [] { return false; });
  }
}

}  // namespace qel::app
