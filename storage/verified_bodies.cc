/*
 * Remembers for each block the last body version noted as matching its hash, so an unchanged file
 * need not be hashed again.
 */
#include "storage/verified_bodies.h"

#include "telemetry/mutex_lock.h"

namespace qel::storage {

bool VerifiedBodies::verified(const std::string& block_id, const BodyStamp& stamp,
                              const std::string& physical_hash) const {
  // Without a hash there is nothing to match.
  if (physical_hash.empty()) return false;
  telemetry::MutexLock lock(mutex_);
  const auto found = entries_.find(block_id);
  return found != entries_.end() && found->second.stamp == stamp &&
         found->second.physical_hash == physical_hash;
}

void VerifiedBodies::note(const std::string& block_id, const BodyStamp& stamp,
                          const std::string& physical_hash) {
  telemetry::MutexLock lock(mutex_);
  // With 4096 blocks held, a new id empties the map first, while a known id just replaces its
  // entry.
  if (entries_.size() >= kCapacity && entries_.count(block_id) == 0) entries_.clear();
  entries_[block_id] = {stamp, physical_hash};
}

}  // namespace qel::storage
