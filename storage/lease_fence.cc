/*
 * Tells whether a change's lease epoch may touch a block, and which epoch the block then carries.
 */
#include "storage/lease_fence.h"

namespace qel::storage {

nlohmann::json lease_fence_refusal(std::uint64_t block_epoch, std::uint64_t change_epoch) {
  // Tested first: the comparison below would let so large an epoch through as a newer lease.
  if (change_epoch > kMaxLeaseEpoch) {
    return {{"reason", "lease_epoch_out_of_range"},
            {"current_lease_epoch", block_epoch},
            {"commit_lease_epoch", change_epoch},
            {"max_lease_epoch", kMaxLeaseEpoch}};
  }
  // With the block at 7, changes under 0, 7 and 9 pass and one under 6 is refused.
  if (change_epoch == 0 || change_epoch >= block_epoch) return nullptr;
  return {{"reason", "fencing_token_expired"},
          {"current_lease_epoch", block_epoch},
          {"commit_lease_epoch", change_epoch}};
}

std::uint64_t lease_epoch_after(std::uint64_t block_epoch, std::uint64_t change_epoch) {
  return change_epoch == 0 ? block_epoch : change_epoch;
}

}  // namespace qel::storage
