/*
 * Keeps directory names in a locked set; names match as exact strings, adding one twice stores it
 * once, and removing an unknown one does nothing.
 */
#include "business/staging_directory_set.h"

#include "telemetry/mutex_lock.h"

namespace qel::business {

void StagingDirectorySet::add(const std::string& directory) {
  telemetry::MutexLock lock(mutex_);
  directories_.insert(directory);
}

void StagingDirectorySet::remove(const std::string& directory) {
  telemetry::MutexLock lock(mutex_);
  directories_.erase(directory);
}

bool StagingDirectorySet::contains(const std::string& directory) const {
  telemetry::MutexLock lock(mutex_);
  return directories_.count(directory) != 0;
}

}  // namespace qel::business
