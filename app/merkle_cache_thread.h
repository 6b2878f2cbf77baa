#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "telemetry/cond_var.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::system {
class RuntimeControl;
}
namespace qel::telemetry {
class MerkleTotalBlocks;
}

namespace qel::app {

// The thread that keeps "<data_dir>/cache/merkle_roots.json" fresh: it
// rebuilds only while `runtime_control` says the node is the active writer
// holding its lock (on becoming one, when the dirty marker asks, and every
// 300 s), and otherwise never looks at the marker. Every pass, active writer
// or not, it also refreshes `total_blocks` from the roots file (a short read
// that stops at the count), so the health reporter's ticks do no file work
// for it. Both shared objects are shared with the thread.
//
// What a pass writes (the roots and status files, the marker's claim, the
// rebuild lock) is the writer's: a pass begins only under the writer lock,
// and stop_writing(), called by whoever gives the lock up, cuts the pass
// short (the walk asks before every entry) and waits until it has changed
// its last file.
class MerkleCacheThread {
 public:
  MerkleCacheThread(std::string blocks_dir, std::string data_dir,
                    std::shared_ptr<system::RuntimeControl> runtime_control,
                    std::shared_ptr<telemetry::MerkleTotalBlocks> total_blocks);
  ~MerkleCacheThread() { stop(); }
  MerkleCacheThread(const MerkleCacheThread&) = delete;
  MerkleCacheThread& operator=(const MerkleCacheThread&) = delete;

  // Starts the thread; once.
  void start();
  // Any thread but this one's, typically the runtime control's release hook
  // (under its role lock: nothing here calls back into it). Returns once no
  // pass writes; a pass that begins later does so under a lock taken again.
  void stop_writing() EXCLUDES(mutex_);
  // Asks the thread to stop (a pass in progress is cut short, an idle wait
  // ends at once) and joins it. Idempotent.
  void stop();

 private:
  void run(const std::stop_token& stop);
  bool begin_writing() EXCLUDES(mutex_);
  void end_writing() EXCLUDES(mutex_);
  bool enabled() const;

  // Set at construction.
  const std::string blocks_dir_;
  const std::string data_dir_;
  const std::shared_ptr<system::RuntimeControl> runtime_control_;
  const std::shared_ptr<telemetry::MerkleTotalBlocks> total_blocks_;

  telemetry::Mutex mutex_;
  telemetry::CondVar written_;
  bool writing_ GUARDED_BY(mutex_) = false;
  // Set while stop_writing waits; read by the pass as it goes.
  std::atomic<bool> cutting_{false};
  std::jthread thread_;
};

}  // namespace qel::app
