#pragma once

// The node-wide bound on bytes staged on disk for write batches that the
// relay has not approved yet. Two limits hold together: the staged total
// stays under a byte budget, and staging never brings the store's volume
// below a free-space reserve, so bytes nobody approved cannot take the
// room an approved commit needs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

// Reads the free space of the volume holding a path. Tests replace it.
struct VolumeProbe {
  // Bytes an unprivileged writer may still use; nullopt when unreadable.
  std::function<std::optional<std::uint64_t>(const std::string& path)> free_bytes =
      statvfs_free_bytes;

  static std::optional<std::uint64_t> statvfs_free_bytes(const std::string& path);
  // The volume's whole size; nullopt when unreadable.
  static std::optional<std::uint64_t> statvfs_total_bytes(const std::string& path);
};

// Thread-safe: one mutex, held across the free-space read so that two
// openings cannot both count the same free bytes.
class StagingSpace {
 public:
  // `directory` is any path on the store's volume (the data directory).
  StagingSpace(std::string directory, std::uint64_t max_staged_bytes,
               std::uint64_t free_space_reserve, VolumeProbe probe = {});
  StagingSpace(const StagingSpace&) = delete;
  StagingSpace& operator=(const StagingSpace&) = delete;

  // Takes `bytes` and returns true, or takes nothing and returns false when
  // the staged total would pass its budget or the volume's free space,
  // less every byte still reserved, would fall under the reserve (an
  // unreadable volume refuses). Bytes a batch has already written count
  // against both until it releases them, so the check errs on refusing.
  bool try_reserve(std::uint64_t bytes) EXCLUDES(mutex_);
  // Gives back at most what is held.
  void release(std::uint64_t bytes) EXCLUDES(mutex_);

  std::uint64_t used() const EXCLUDES(mutex_);
  std::uint64_t max_staged_bytes() const { return max_staged_bytes_; }
  std::uint64_t free_space_reserve() const { return free_space_reserve_; }

 private:
  // Set at construction.
  const std::string directory_;
  const std::uint64_t max_staged_bytes_;
  const std::uint64_t free_space_reserve_;
  const VolumeProbe probe_;

  mutable telemetry::Mutex mutex_;
  std::uint64_t used_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qel::business
