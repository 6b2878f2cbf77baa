#pragma once

// Block bodies found to match their manifest's physical_body_hash, each
// known by the identity of the file that was hashed (device, inode, size,
// modification and change times): a read that must check a body against
// its manifest (another process may commit between the two loads) hashes
// each version of a body once, not once per read.

#include <cstddef>
#include <string>
#include <unordered_map>

#include "storage/body_stamp.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::storage {

// Thread-safe: one mutex, held only to look up or record.
class VerifiedBodies {
 public:
  // Versions remembered at most; past it the memory starts over.
  static constexpr std::size_t kCapacity = 4096;

  VerifiedBodies() = default;
  VerifiedBodies(const VerifiedBodies&) = delete;
  VerifiedBodies& operator=(const VerifiedBodies&) = delete;

  // Whether the file of `stamp` was found to hash to `physical_hash`.
  bool verified(const std::string& block_id, const BodyStamp& stamp,
                const std::string& physical_hash) const EXCLUDES(mutex_);
  // Records that it does (the caller hashed it).
  void note(const std::string& block_id, const BodyStamp& stamp, const std::string& physical_hash)
      EXCLUDES(mutex_);

 private:
  struct Entry {
    BodyStamp stamp;
    std::string physical_hash;
  };
  mutable telemetry::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace qel::storage
