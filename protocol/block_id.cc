/*
 * Checks a block id by its length first, then stops at the first byte outside lowercase hex.
 */
#include "protocol/block_id.h"

namespace qel::protocol {

bool is_valid_block_id(const std::string& id) {
  if (id.size() != 16) return false;
  for (const char c : id) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower_hex = c >= 'a' && c <= 'f';
    if (!digit && !lower_hex) return false;
  }
  return true;
}

}  // namespace qel::protocol
