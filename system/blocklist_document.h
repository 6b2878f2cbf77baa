#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/directive_action.h"

namespace qel::system {

// One directive of the relay's blocklist.
struct BlocklistEntry {
  std::string tombstone_id;
  std::string target_type;
  std::string target_id;
  DirectiveAction action = DirectiveAction::BLOCKLIST_ADD;
  std::string reason_code;
  bool delete_payload = false;
  bool block_future_interaction = false;
};

// The relay's blocklist answer: its source and every object element of its
// directive list, in document order, whatever their target type.
struct BlocklistDocument {
  std::string source;
  std::vector<BlocklistEntry> entries;
};

// Reads a blocklist answer. The list is "tombstones" when the document has
// that member (whatever its type; anything but an array gives no entries),
// else "blocklist". Non-object elements are skipped; string members read
// integers as their decimal text.
// Throws nlohmann::json::type_error 306 when the document is not an object,
// and 302 when "delete_payload" or "block_future_interaction" is present but
// not a boolean. Callers catch std::exception and keep the blocklist in force.
BlocklistDocument parse_blocklist_document(const nlohmann::json& document);

}  // namespace qel::system
