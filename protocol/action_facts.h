#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/message_type.h"

namespace qel::protocol {

// What the request metrics count an action as.
enum class ActionClass : std::uint8_t { none, read, write, append };

// The fixed facts of one action, from the one table of actions. Every rule
// that depends on which action a request is (protocol exemption, the
// mutation gate, metrics) reads them here.
struct ActionFacts {
  MessageType type = MessageType::Unknown;
  std::string_view name;  // the wire name
  // False for the actions also accepted without "protocol":"v3".
  bool requires_protocol = true;
  // Changes stored data: passes runtime control's mutation gate and stays
  // counted in flight until its final reply.
  bool mutating = false;
  ActionClass metrics_class = ActionClass::none;
};

// The facts of `type`. Unknown and every value beyond the table give the
// facts of Unknown: "unknown", protocol required, not mutating, no class.
// Pure; any thread.
const ActionFacts& action_facts(MessageType type);

}  // namespace qel::protocol
