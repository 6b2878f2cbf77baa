#pragma once

// Client frames that break the WebSocket protocol, each with the close code
// the node answers it with.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ws_frame_header.h"

namespace qel::test {

struct BrokenFrame {
  const char* name;
  std::string bytes;
  std::uint16_t close_code;
};

inline std::vector<BrokenFrame> broken_frames() {
  std::string reserved_bit = masked_frame_header(kWsText, true, 1) + "x";
  reserved_bit[0] = static_cast<char>(reserved_bit[0] | 0x40);
  return {
      {"ReservedBit", reserved_bit, 1002},
      {"UnknownOpcode", masked_frame_header(0x3, true, 1) + "x", 1002},
      {"Unmasked", std::string("\x81\x01x", 3), 1002},
      {"ContinuationWithoutStart", masked_frame_header(kWsContinuation, true, 1) + "x", 1002},
      {"PingTooLong", masked_frame_header(kWsPing, true, 126) + std::string(126, 'p'), 1002},
      {"FragmentedPing", masked_frame_header(kWsPing, false, 0), 1002},
      {"InvalidUtf8", masked_frame_header(kWsText, true, 2) + "\xc3\x28", 1007},
      // Its header declares more than the largest message; its first bytes
      // follow, as a client sending it would send them.
      {"Over16MiB", masked_frame_header(kWsText, true, 17ull << 20) + std::string(64 << 10, 'x'),
       1009},
  };
}

}  // namespace qel::test
