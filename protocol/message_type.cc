/*
 * Translates between action numbers and wire names, with action_facts as the one source for both
 * directions. Number to name reads the facts directly; name to number uses a hash table filled
 * from the same facts.
 */
#include "protocol/message_type.h"

#include <unordered_map>

#include "protocol/action_facts.h"

namespace qel::protocol {
namespace {


using NameTable = std::unordered_map<std::string_view, MessageType>;

const NameTable& name_table() {
  // Function-local static: built once, concurrent first calls are safe.
  static const NameTable table = [] {
    NameTable t;
    t.reserve(kMessageTypeCount);
    // The loop stops before Unknown (38), so the text "unknown" is simply not found.
    for (std::uint32_t i = 0; i < kMessageTypeCount; ++i) {
      const auto type = static_cast<MessageType>(i);
      t.emplace(action_facts(type).name, type);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string_view message_type_name(MessageType type) { return action_facts(type).name; }

MessageType parse_message_type(std::string_view name) {
  const auto& table = name_table();
  const auto it = table.find(name);
  return it == table.end() ? MessageType::Unknown : it->second;
}

bool message_type_requires_protocol(MessageType type) {
  return action_facts(type).requires_protocol;
}

}  // namespace qel::protocol
