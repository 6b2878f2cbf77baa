/*
 * Turns a wall-clock reading into a plain integer.
 */
#include "storage/block_store_access.h"

#include <chrono>

namespace qel::storage {

std::uint64_t system_now_us() {
  // Finer ticks are truncated; a clock set back makes later values smaller.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace qel::storage
