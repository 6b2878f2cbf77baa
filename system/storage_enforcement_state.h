#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "system/blocklist_document.h"
#include "system/enforcement_operation.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::system {

// The answer for one block.
struct EnforcementDecision {
  bool allowed = true;
  // The refusal is a deletion order, not a plain blocklisting.
  bool delete_tombstone_active = false;
  std::string reason_code;
  std::string tombstone_id;
};

// The network's directives aimed at blocks, keyed by block id. Filled by the
// blocklist job, consulted by the read, write and append paths. Empty (every
// block allowed) until the first successful replace. Thread-safe: one mutex,
// held across a whole replace, so an evaluate sees the old map or the new
// one, never a partial one. Held by shared pointers.
class StorageEnforcementState {
 public:
  StorageEnforcementState() = default;
  StorageEnforcementState(const StorageEnforcementState&) = delete;
  StorageEnforcementState& operator=(const StorageEnforcementState&) = delete;

  // Replaces the whole content with the document's entries whose target_type
  // is exactly "block" and whose target_id is not empty; a later entry for
  // the same block wins.
  void replace_blocklist(const BlocklistDocument& document) EXCLUDES(mutex_);

  // The decision for `block_id` (byte-exact lookup). Unlisted: allowed, empty
  // strings, no allocation. Listed: BLOCKLIST_ADD and QUARANTINE allow unless
  // block_future_interaction; DELETE_TOMBSTONE refuses with
  // delete_tombstone_active; DELETE_ATTESTATION allows. The answer does not
  // depend on the operation.
  EnforcementDecision evaluate(const std::string& block_id, EnforcementOperation operation) const
      EXCLUDES(mutex_);

  // evaluate(block_id, EnforcementOperation::read).delete_tombstone_active.
  bool has_delete_tombstone(const std::string& block_id) const EXCLUDES(mutex_);

 private:
  mutable telemetry::Mutex mutex_;
  std::unordered_map<std::string, BlocklistEntry> by_block_id_ GUARDED_BY(mutex_);
};

}  // namespace qel::system
