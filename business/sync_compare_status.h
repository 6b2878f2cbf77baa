#pragma once

// How the sync comparisons name their outcome ("DATA_IDENTICAL",
// "DATA_IDENTICAL_HISTORY_DIFFERS", "DIVERGED", "SYNCING", "CONFLICT",
// "QUARANTINED", "UNKNOWN") and which folders a repair plan lists. Pure
// functions of the store's results; any thread. A summary the store could
// not make (a refused or failed job: "status" "error") never reads as an
// answer: it gives "UNKNOWN".

#include <string>

#include <nlohmann/json.hpp>

#include "storage/storage_records.h"

namespace qel::business {

// The whole store against a peer's root hashes ("" when the peer gave none):
// without a data hash the snapshot's own "cluster_status".
std::string root_compare_status(const nlohmann::json& snapshot, const std::string& peer_data_hash,
                                const std::string& peer_state_hash);

// One folder against a peer's folder hashes; without a data hash the
// folder's quarantined, conflicts and pending counts, in that order.
std::string folder_compare_status(const nlohmann::json& summary,
                                  const std::string& peer_data_hash,
                                  const std::string& peer_state_hash);

// A block's sync status: "quarantined", "conflict" and "dirty" name their
// outcome, anything else is "DATA_IDENTICAL".
std::string block_compare_status(const std::string& sync_status);

// A deep scrub: intact "DATA_IDENTICAL", a body that no longer matches its
// manifest "QUARANTINED", anything else (refused, no body, I/O error)
// "UNKNOWN".
std::string scrub_compare_status(const storage::ScrubResult& scrub);

// The repair entries of a snapshot's "folders": one {"prefix", "action",
// "conflicts", "quarantined", "pending"} per folder with work, in the
// snapshot's order; quarantine before conflicts before pending commits.
nlohmann::json repair_plan_entries(const nlohmann::json& snapshot);

}  // namespace qel::business
