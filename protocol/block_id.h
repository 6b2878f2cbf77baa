#pragma once

#include <string>

namespace qel::protocol {

// True when id is exactly 16 bytes, each 0-9 or a-f (lowercase only). The
// one block id rule of the node: storage paths are built only from ids that
// pass it. Pure; any thread.
bool is_valid_block_id(const std::string& id);

}  // namespace qel::protocol
