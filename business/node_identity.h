#pragma once

#include <string>

namespace qel::business {

// The name this node gives itself as a commit's origin and in replies:
// `heartbeat_node_id` when set, else `wallet_id`, else "local".
std::string node_identity(const std::string& heartbeat_node_id, const std::string& wallet_id);

}  // namespace qel::business
