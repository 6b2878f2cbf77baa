#include "business/mutation_gate_refusal.h"

#include <string>

#include "protocol/error_code.h"
#include "system/runtime_control.h"

namespace qel::business {

nlohmann::json gate_refusal_details(const system::RuntimeControl& control) {
  return {{"reason", "slot_not_accepting_mutations"},
          {"slot", control.slot()},
          {"slot_role", control.state()}};
}

void refuse_by_gate(Request& request, const nlohmann::json& reply) {
  constexpr auto kCode = protocol::ErrorCode::SERVICE_UNAVAILABLE;
  request.refuse(kCode, reply);
  // The client may go on (elsewhere, or here later): what it sent before
  // is answered first.
  request.session()->close_when_answered(protocol::error_code_close_code(kCode),
                                         std::string(protocol::error_code_name(kCode)));
}

}  // namespace qel::business
