#pragma once

#include <cstdint>

namespace qel::system {

// What a client is about to do with a block, as passed to the blocklist
// check.
enum class EnforcementOperation : std::uint8_t { read, write, append };

}  // namespace qel::system
