/*
 * Keeps a table of the blocklist entries aimed at blocks and answers from it whether a block may
 * be used. replace_blocklist rebuilds the table and evaluate reads it under the same mutex, while
 * has_delete_tombstone picks one flag out of evaluate's answer.
 */
#include "system/storage_enforcement_state.h"

#include "telemetry/mutex_lock.h"

namespace qel::system {

void StorageEnforcementState::replace_blocklist(const BlocklistDocument& document) {
  telemetry::MutexLock lock(mutex_);
  // Starting from an empty map lifts a directive that the new document no longer lists.
  by_block_id_.clear();
  for (const auto& entry : document.entries) {
    if (entry.target_type != "block" || entry.target_id.empty()) continue;
    by_block_id_.insert_or_assign(entry.target_id, entry);
  }
}

EnforcementDecision StorageEnforcementState::evaluate(const std::string& block_id,
                                                      EnforcementOperation /*operation*/) const {
  EnforcementDecision decision;
  telemetry::MutexLock lock(mutex_);
  auto it = by_block_id_.find(block_id);
  if (it == by_block_id_.end()) return decision;

  const BlocklistEntry& entry = it->second;
  // Copied before the action is looked at, so an allowed decision for a listed block carries its
  // reason and tombstone id too.
  decision.reason_code = entry.reason_code;
  decision.tombstone_id = entry.tombstone_id;
  switch (entry.action) {
    case DirectiveAction::BLOCKLIST_ADD:
    case DirectiveAction::QUARANTINE:
      decision.allowed = !entry.block_future_interaction;
      break;
    case DirectiveAction::DELETE_TOMBSTONE:
      decision.allowed = false;
      decision.delete_tombstone_active = true;
      break;
    case DirectiveAction::DELETE_ATTESTATION:
    default:
      decision.allowed = true;
      break;
  }
  return decision;
}

bool StorageEnforcementState::has_delete_tombstone(const std::string& block_id) const {
  return evaluate(block_id, EnforcementOperation::read).delete_tombstone_active;
}

}  // namespace qel::system
