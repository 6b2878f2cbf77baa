/*
 * Picks the first non-empty id, with a fixed word last, so it never returns empty.
 */
#include "business/node_identity.h"

namespace qel::business {

std::string node_identity(const std::string& heartbeat_node_id, const std::string& wallet_id) {
  if (!heartbeat_node_id.empty()) return heartbeat_node_id;
  if (!wallet_id.empty()) return wallet_id;
  return "local";
}

}  // namespace qel::business
