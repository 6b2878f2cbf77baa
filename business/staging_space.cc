/*
 * Grants staged bytes against a fixed cap and the volume's free space, keeping one running total
 * under a mutex. The volume is probed afresh for each reservation that fits the cap, and a failed
 * probe refuses it.
 */
#include "business/staging_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <utility>

#include "telemetry/mutex_lock.h"

namespace qel::business {

namespace {

std::optional<struct statvfs> read_volume(const std::string& path) {
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
  return volume;
}

}  // namespace

std::optional<std::uint64_t> VolumeProbe::statvfs_free_bytes(const std::string& path) {
  const auto volume = read_volume(path);
  if (!volume) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize; the cast
  // makes the product 64 bits wide.
  return static_cast<std::uint64_t>(volume->f_bavail) * volume->f_frsize;
}

std::optional<std::uint64_t> VolumeProbe::statvfs_total_bytes(const std::string& path) {
  const auto volume = read_volume(path);
  if (!volume) return std::nullopt;
  return static_cast<std::uint64_t>(volume->f_blocks) * volume->f_frsize;
}

StagingSpace::StagingSpace(std::string directory, std::uint64_t max_staged_bytes,
                           std::uint64_t free_space_reserve, VolumeProbe probe)
    : directory_(std::move(directory)),
      max_staged_bytes_(max_staged_bytes),
      free_space_reserve_(free_space_reserve),
      probe_(std::move(probe)) {}

bool StagingSpace::try_reserve(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  // Passing this test also means that used_ + bytes below cannot overflow.
  if (bytes > max_staged_bytes_ || used_ > max_staged_bytes_ - bytes) return false;
  const std::optional<std::uint64_t> free = probe_.free_bytes(directory_);
  if (!free) return false;
  // Every reservation may still be written in full: count all of them.
  const std::uint64_t needed = used_ + bytes;
  // With 100 free, a reserve of 20 and 50 used, 30 more is granted and 31 refused. Testing the
  // reserve first keeps the subtraction from wrapping.
  if (*free < free_space_reserve_ || *free - free_space_reserve_ < needed) return false;
  used_ = needed;
  return true;
}

void StagingSpace::release(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  used_ -= std::min(bytes, used_);
}

std::uint64_t StagingSpace::used() const {
  telemetry::MutexLock lock(mutex_);
  return used_;
}

}  // namespace qel::business
