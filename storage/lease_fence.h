#pragma once

// The fence every change to a block passes, whichever door it comes through
// (a client's write or append, a peer's commit): the block's lease epoch
// never goes down. A change under epoch 0 holds no lease and keeps the
// block's; one at or above the block's is taken; a non-zero one below it is
// a stale lease and is refused with FENCING_TOKEN_EXPIRED, nothing written.
// So is one above kMaxLeaseEpoch: taken, it would leave no room for a later
// lease, and every peer refuses to replicate it.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace qel::storage {

// The largest lease epoch any door takes.
inline constexpr std::uint64_t kMaxLeaseEpoch = (std::uint64_t{1} << 63) - 1;

// Null when a change under `change_epoch` passes the fence of a block at
// `block_epoch`; otherwise the details it is refused with: "reason"
// ("fencing_token_expired" for a stale lease, "lease_epoch_out_of_range"
// for one above kMaxLeaseEpoch, which also carries "max_lease_epoch"),
// "current_lease_epoch" (the block's) and "commit_lease_epoch" (the
// change's). Pure; any thread.
nlohmann::json lease_fence_refusal(std::uint64_t block_epoch, std::uint64_t change_epoch);

// The epoch a change that passed the fence leaves the block at: the change's,
// or the block's for a change without a lease. Pure; any thread.
std::uint64_t lease_epoch_after(std::uint64_t block_epoch, std::uint64_t change_epoch);

}  // namespace qel::storage
