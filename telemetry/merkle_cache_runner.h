#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "telemetry/merkle_roots.h"
#include "telemetry/merkle_trigger.h"

namespace qel::storage {

// What a pass asks of the world; tests replace the clocks and the rebuild.
struct MerkleCacheHooks {
  // True while the node is the active writer holding its writer lock.
  std::function<bool()> enabled;
  // Called first in every pass, on this thread, whether or not it rebuilds:
  // work that must stay off the I/O threads (reading the roots file's count).
  std::function<void()> before_pass;
  // Asked once a pass is due, before it touches a file: false skips it.
  // Each true is matched by one end_writing once the pass has changed its
  // last file, so whoever gives the writer lock up can wait for the pass
  // (which the enabled hook, asked as it goes, cuts short). Unset: always.
  std::function<bool()> begin_writing;
  std::function<void()> end_writing;
  std::function<bool(const std::string& blocks_dir, const std::string& data_dir,
                     const MerkleRebuildOptions& options)>
      rebuild = [](const std::string& b, const std::string& d, const MerkleRebuildOptions& o) {
        return rebuild_merkle_roots(b, d, o);
      };
  std::function<MerkleTrigger::Clock::time_point()> steady_now = [] {
    return MerkleTrigger::Clock::now();
  };
  std::function<std::int64_t()> unix_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

// One cycle of the merkle cache thread: asks whether the cache is enabled,
// lets the trigger (300 s period, 15 s retry) decide, and when it says so
// claims the marker, rebuilds, settles the marker and writes
// "merkle_status.json". A pass during which the cache stops being enabled
// (the writer lock given up) keeps the old roots file and writes no status;
// its claim goes back to the marker. Writes "merkle_cache: <result>" to stderr after a
// success or an exception. Runs on one thread; no lock.
class MerkleCacheRunner {
 public:
  MerkleCacheRunner(std::string blocks_dir, std::string data_dir, MerkleCacheHooks hooks);

  // Returns true when a rebuild ran (start the next pass at once), false when
  // there was nothing to do (sleep a second first). `stop_requested` is
  // passed to the rebuild's lock wait.
  bool run_pass(const std::function<bool()>& stop_requested = {});

  // Passes until `stop_requested` says so, sleeping a second between idle
  // passes. For the start-up code's merkle cache thread.
  void run(const std::function<bool()>& stop_requested);

 private:
  // Set at construction.
  const std::string blocks_dir_;
  const std::string data_dir_;
  const MerkleCacheHooks hooks_;

  MerkleTrigger trigger_{300, 15};
};

}  // namespace qel::storage
