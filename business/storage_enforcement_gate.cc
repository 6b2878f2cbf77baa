/*
 * Turns the decision about one block into a pass, a warning or a refusal. The settings can skip
 * the check altogether; otherwise the shared state decides, and the settings matter again only
 * when it does not allow the block, choosing between an error reply with false and a log line with
 * true.
 */
#include "business/storage_enforcement_gate.h"

#include <string>

#include "business/reply_text.h"
#include "protocol/error_response.h"
#include "telemetry/client_text.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::business {

bool check_storage_enforcement(const SystemConfig& system_config,
                               const std::shared_ptr<system::StorageEnforcementState>& state,
                               const std::shared_ptr<Request>& session,
                               const std::string& action, const std::string& block_id,
                               system::EnforcementOperation operation,
                               const std::string& request_id,
                               const std::string& batch_id) {
  const std::string& mode = system_config.enforcement_mode;
  // The null test must stay ahead of the evaluate call, which goes through state.
  if (mode == "off" || !state || block_id.empty()) return true;

  const system::EnforcementDecision decision = state->evaluate(block_id, operation);
  if (decision.allowed) return true;

  // Mode "off" has already returned, so enforcement_enabled makes a refusal count under any other
  // mode but not under that one.
  if (mode == "enforce" || system_config.enforcement_enabled) {
    const nlohmann::json details = {
        {"enforcement_mode", mode},
        {"reason_code", decision.reason_code},
        {"tombstone_id", decision.tombstone_id},
        {"physical_delete_required", decision.delete_tombstone_active},
    };
    // The same flag fills physical_delete_required above, so code and details agree.
    const auto code = decision.delete_tombstone_active
                          ? protocol::ErrorCode::STORAGE_DELETE_TOMBSTONE_ACTIVE
                          : protocol::ErrorCode::STORAGE_NETWORK_BLOCKLISTED;
    // Without a session no reply is sent, but the block is still refused.
    if (session) {
      session->refuse(code, protocol::make_error_response(
          code, action, block_id, request_id, batch_id, details, "v3"));
    }
    return false;
  }

  telemetry::write_capped_stderr_line(
      "storage_enforcement_warn",
      "storage_enforcement_warn action=" + telemetry::bounded_text(action) + " block_id=" +
          telemetry::bounded_text(block_id) + " reason=" + decision.reason_code +
                               " tombstone=" + decision.tombstone_id);
  return true;
}

}  // namespace qel::business
