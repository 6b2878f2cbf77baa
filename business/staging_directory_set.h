#pragma once

// The staging directories of the write batches this process has open. A
// process that takes the writer lock back after a drain sweeps the staging
// root for what an earlier writer left, and must spare these: their batches
// go on once it is active again.
//
// Thread-safe: a mutex guards the set. Shared by the write-batch handler
// (through each batch's WriteBatchStaging) and the start-up code's sweep.

#include <set>
#include <string>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

class StagingDirectorySet {
 public:
  StagingDirectorySet() = default;
  StagingDirectorySet(const StagingDirectorySet&) = delete;
  StagingDirectorySet& operator=(const StagingDirectorySet&) = delete;

  void add(const std::string& directory) EXCLUDES(mutex_);
  void remove(const std::string& directory) EXCLUDES(mutex_);
  bool contains(const std::string& directory) const EXCLUDES(mutex_);

 private:
  mutable telemetry::Mutex mutex_;
  std::set<std::string> directories_ GUARDED_BY(mutex_);
};

}  // namespace qel::business
