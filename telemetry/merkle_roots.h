#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qel::storage {

struct MerkleRebuildOptions {
  // Asked between attempts to take the rebuild lock, before every entry of
  // the walks of the blocks directory and once more before the new file
  // replaces the old; true gives up at once (result false, the old file
  // kept, no temporary file left). Unset: wait for the lock as long as it
  // takes.
  std::function<bool()> stop_requested;
  std::chrono::milliseconds lock_retry{100};
  // Unix seconds for "updated_at"; unset: the system clock.
  std::function<std::int64_t()> unix_now;
};

// Rebuilds "<data_dir>/cache/merkle_roots.json" from the blocks directory
// under an exclusive flock on "merkle_roots.lock" (shared with any other
// process that takes it). The lock is tried without blocking and retried
// while `stop_requested` allows, so shutdown never hangs on another holder.
// Returns true when the file was replaced (0640, by rename, unsynced);
// false after one "merkle_cache: " line on stderr when it cannot create the
// cache directory, lock, find the blocks directory or write. May throw
// std::filesystem::filesystem_error when a listing fails part way; the lock
// is released and the temporary file removed on the way out. Temporary
// files a killed rebuild left are removed under the lock first.
bool rebuild_merkle_roots(const std::string& blocks_dir, const std::string& data_dir,
                          const MerkleRebuildOptions& options = {});

}  // namespace qel::storage
