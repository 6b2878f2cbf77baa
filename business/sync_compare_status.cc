/*
 * Turns hashes, counts and status words into the outcome words the sync replies carry, and draws
 * the repair plan from a snapshot. The root and folder comparisons first rule out a failed
 * summary, then let the peer's data hash decide through one shared hash comparison, and fall back
 * on the store's own view when the peer sent none. Results depend on the arguments alone, so the
 * functions can be called in any order.
 */
#include "business/sync_compare_status.h"

#include <cstdint>
#include <limits>

#include "protocol/json_fields.h"

namespace qel::business {

namespace {

using nlohmann::json;

std::string string_of(const json& object, const char* key) {
  return protocol::json_value_string(object, key, "");
}

// A count as a signed 32-bit number; absent or not an integer reads as 0.
std::int32_t count_of(const json& object, const char* key) {
  const std::optional<std::int64_t> value = protocol::json_value_int(object, key);
  if (!value) return 0;
  // Clamped rather than cast, so a huge count stays positive: 5000000000 reads as 2147483647,
  // while 4294967296 cast to 32 bits would be 0 and hide the folder's work.
  if (*value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (*value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(*value);
}

std::string hash_compare_status(const std::string& local_data, const std::string& local_state,
                                const std::string& peer_data, const std::string& peer_state) {
  // Data decides before history: with different data hashes the state hashes are not looked at. An
  // empty peer state hash means there is no history to compare, and equal data is then plain
  // "DATA_IDENTICAL".
  if (peer_data != local_data) return "DIVERGED";
  if (!peer_state.empty() && peer_state != local_state) return "DATA_IDENTICAL_HISTORY_DIFFERS";
  return "DATA_IDENTICAL";
}

bool is_error_summary(const json& summary) {
  return !summary.is_object() || string_of(summary, "status") == "error";
}

}  // namespace

std::string root_compare_status(const json& snapshot, const std::string& peer_data_hash,
                                const std::string& peer_state_hash) {
  if (is_error_summary(snapshot)) return "UNKNOWN";
  // A state hash sent without a data hash has no effect.
  if (peer_data_hash.empty()) {
    return snapshot.contains("cluster_status") ? string_of(snapshot, "cluster_status")
                                               : std::string("UNKNOWN");
  }
  return hash_compare_status(string_of(snapshot, "root_data_hash"),
                             string_of(snapshot, "root_state_hash"), peer_data_hash,
                             peer_state_hash);
}

std::string folder_compare_status(const json& summary, const std::string& peer_data_hash,
                                  const std::string& peer_state_hash) {
  // Stricter than the root check: a missing status, or any word but "ok", also gives "UNKNOWN", so
  // hashes and counts are read only from a finished summary.
  if (string_of(summary, "status") != "ok") return "UNKNOWN";
  if (!peer_data_hash.empty()) {
    return hash_compare_status(string_of(summary, "folder_data_hash"),
                               string_of(summary, "folder_state_hash"), peer_data_hash,
                               peer_state_hash);
  }
  if (count_of(summary, "quarantined") >= 1) return "QUARANTINED";
  if (count_of(summary, "conflicts") >= 1) return "CONFLICT";
  if (count_of(summary, "pending") >= 1) return "SYNCING";
  return "DATA_IDENTICAL";
}

std::string block_compare_status(const std::string& sync_status) {
  if (sync_status == "quarantined") return "QUARANTINED";
  if (sync_status == "conflict") return "CONFLICT";
  if (sync_status == "dirty") return "SYNCING";
  return "DATA_IDENTICAL";
}

std::string scrub_compare_status(const storage::ScrubResult& scrub) {
  if (scrub.ok) return "DATA_IDENTICAL";
  if (scrub.code == protocol::ErrorCode::MANIFEST_BODY_MISMATCH) return "QUARANTINED";
  return "UNKNOWN";
}

json repair_plan_entries(const json& snapshot) {
  json plan = json::array();
  const auto folders = snapshot.is_object() ? snapshot.find("folders") : snapshot.end();
  if (!snapshot.is_object() || folders == snapshot.end() || !folders->is_array()) return plan;
  for (const json& folder : *folders) {
    if (!folder.is_object()) continue;
    const std::int32_t conflicts = count_of(folder, "conflicts");
    const std::int32_t quarantined = count_of(folder, "quarantined");
    const std::int32_t pending = count_of(folder, "pending");
    if (conflicts <= 0 && quarantined <= 0 && pending <= 0) continue;
    // One action per folder, for its most serious problem: quarantined 1, conflicts 2 and pending
    // 5 gives "require_manual_scrub_or_repull", and the entry still carries all three counts.
    const char* action = quarantined > 0  ? "require_manual_scrub_or_repull"
                         : conflicts > 0  ? "require_conflict_resolution"
                                          : "push_pending_commits";
    plan.push_back({{"prefix", string_of(folder, "prefix")},
                    {"action", action},
                    {"conflicts", conflicts},
                    {"quarantined", quarantined},
                    {"pending", pending}});
  }
  return plan;
}

}  // namespace qel::business
