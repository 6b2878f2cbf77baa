#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "system/storage_enforcement_state.h"
#include "system/system_config.h"
#include "business/request.h"

namespace qel::business {

// The blocklist gate in front of every read, write and append of a client's
// block. Returns true when the caller may go on. Passes at once when
// system_config.enforcement_mode is "off", `state` is empty, or block_id is empty.
// A refused block under mode "enforce" (or enforcement_enabled) is answered
// here with one error reply on `session` (STORAGE_DELETE_TOMBSTONE_ACTIVE or
// STORAGE_NETWORK_BLOCKLISTED; empty request_id/batch_id are left out) and
// false is returned: the caller sends nothing more for that block. In any
// other mode a refusal only writes one "storage_enforcement_warn" line to
// standard error and passes. Runs on the caller's thread; takes no lock of
// its own.
bool check_storage_enforcement(const SystemConfig& system_config,
                               const std::shared_ptr<system::StorageEnforcementState>& state,
                               const std::shared_ptr<Request>& session,
                               const std::string& action, const std::string& block_id,
                               system::EnforcementOperation operation,
                               const std::string& request_id,
                               const std::string& batch_id);

// The gate bound to the node's settings and blocklist, for handlers made
// once at start-up (the peer sync actions). A default-made one (no settings)
// lets every block by. `system`, when set, outlives the object.
struct BlocklistGate {
  const SystemConfig* system = nullptr;
  std::shared_ptr<system::StorageEnforcementState> state;

  // check_storage_enforcement with these settings and no request or batch id.
  bool admit(const std::shared_ptr<Request>& session, const std::string& action,
             const std::string& block_id, system::EnforcementOperation operation) const {
    return system == nullptr || check_storage_enforcement(*system, state, session, action,
                                                          block_id, operation, "", "");
  }
};

}  // namespace qel::business
