/*
 * Builds a shared enforcement state whose blocklist holds two entries, so a test can set a
 * blocklisted id and a tombstoned id against kFreeId, which gets no entry.
 */
#pragma once

#include <memory>
#include <string>

#include "system/storage_enforcement_state.h"

namespace qel::business::test {

inline constexpr const char* kBlockedId = "00000000000000b1";
inline constexpr const char* kTombstonedId = "00000000000000d1";
inline constexpr const char* kFreeId = "00000000000000f1";

// A blocklist with one block that may not be touched any more and one under
// a delete tombstone.
inline std::shared_ptr<system::StorageEnforcementState> enforcement_state_with_entries() {
  system::BlocklistDocument document;
  system::BlocklistEntry blocked;
  blocked.tombstone_id = "ts-block";
  blocked.target_type = "block";
  blocked.target_id = kBlockedId;
  blocked.action = system::DirectiveAction::BLOCKLIST_ADD;
  blocked.reason_code = "ABUSE";
  blocked.block_future_interaction = true;
  // Starting from a copy keeps the target type and block_future_interaction = true, so the two
  // entries differ in tombstone id, target, action and reason alone.
  system::BlocklistEntry tombstone = blocked;
  tombstone.tombstone_id = "ts-delete";
  tombstone.target_id = kTombstonedId;
  tombstone.action = system::DirectiveAction::DELETE_TOMBSTONE;
  tombstone.reason_code = "LEGAL";
  document.entries = {blocked, tombstone};
  auto state = std::make_shared<system::StorageEnforcementState>();
  state->replace_blocklist(document);
  return state;
}

}  // namespace qel::business::test
