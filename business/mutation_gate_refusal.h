#pragma once

// The one refusal of a change that runtime control does not admit (a
// standby, or a draining node): SERVICE_UNAVAILABLE naming the slot and its
// role, then the connection closed 1013 once what came before is answered.

#include <nlohmann/json.hpp>

#include "business/request.h"

namespace qel::system {
class RuntimeControl;
}

namespace qel::business {

// {"reason": "slot_not_accepting_mutations", "slot", "slot_role"}.
nlohmann::json gate_refusal_details(const system::RuntimeControl& control);

// Answers `reply` (a SERVICE_UNAVAILABLE error reply made with
// gate_refusal_details) as the request's last reply, then closes its
// connection with 1013 and the reason "SERVICE_UNAVAILABLE" once the
// requests taken before are answered. Any thread.
void refuse_by_gate(Request& request, const nlohmann::json& reply);

}  // namespace qel::business
