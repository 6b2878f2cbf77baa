#pragma once

#include <chrono>
#include <cstdint>

namespace qel::storage {

// System-clock time in microseconds since the Unix epoch, as stored in
// records ("_at_us" fields).
inline std::uint64_t system_now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace qel::storage
