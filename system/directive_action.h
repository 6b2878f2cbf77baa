#pragma once

#include <cstdint>
#include <string>

namespace qel::system {

// What a relay blocklist directive asks of the node.
enum class DirectiveAction : std::int32_t {
  BLOCKLIST_ADD = 0,
  QUARANTINE = 1,
  DELETE_TOMBSTONE = 2,
  DELETE_ATTESTATION = 3,
};

// The enumerator's name; a value outside the four gives "BLOCKLIST_ADD".
std::string directive_action_name(DirectiveAction action);

// Reads an action text leniently: ASCII case is ignored and "-" or " " stand
// for "_" (nothing is trimmed). Accepts QUARANTINE, QUARANTINE_ADD, DELETE,
// TOMBSTONE, DELETE_TOMBSTONE, ATTEST and DELETE_ATTESTATION; every other
// text, the empty one included, gives BLOCKLIST_ADD. Never fails.
DirectiveAction parse_directive_action(const std::string& text);

}  // namespace qel::system
