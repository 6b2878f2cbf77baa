#pragma once

// The "append_entries" request: its values, the checks made before the
// block's state is read, and those made once it is known. Pure functions;
// none throws on client input; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/error_code.h"
#include "storage/storage_records.h"

namespace qel::business {

struct AppendEntriesRequest {
  std::string block_id;
  std::string batch_id;
  std::string nonce_id;
  std::string protocol = "v3";
  std::string signature;
  std::string auth_kind;  // "auth"."kind", else "auth_kind", else empty
  bool crypto_profile_ok = true;  // "crypto_profile" absent or "qel-pq-v1"
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> expected_size;
  std::string base_head_hash;  // "null" reads as empty
  // "mergeable" becomes "mergeable_append"; any other text is kept.
  std::string consistency_mode = storage::kLinearMode;
  std::uint64_t client_microtimestamp = 0;
  std::uint64_t lease_epoch = 0;
  std::string fencing_token;
  std::string replication_policy = "strict";
  bool meta_chain_link = false;       // only a JSON true counts
  bool legacy_meta_rollover = false;  // only a JSON true counts

  bool mergeable() const { return consistency_mode == storage::kMergeableMode; }
};

// Why a request is refused: the code and details (null: none). The reply
// names the batch id the request gave, whatever refused it.
struct AppendRefusal {
  protocol::ErrorCode code = protocol::ErrorCode::INTERNAL_ERROR;
  nlohmann::json details;
};

AppendEntriesRequest read_append_entries(const nlohmann::json& request);

// The checks before any lookup, in order: signature form, crypto profile
// and auth kind; the three ids; the rollover flag; the meta-chain rule;
// the block id's form. Nothing when the request passes them.
std::optional<AppendRefusal> check_append_entries(const AppendEntriesRequest& request);

// The checks against the block's state: a store that did not look at the
// block (SERVICE_UNAVAILABLE when its queue was full), a sealed meta chain,
// the compare-and-swap values (not for a mergeable append) and the size
// limit, without wrap-around.
std::optional<AppendRefusal> check_append_opening(const AppendEntriesRequest& request,
                                                  const storage::BlockInfo& info,
                                                  std::uint64_t max_block_bytes);

// The block's size limit for one append: max_block_bytes, plus the
// meta-chain reserve with legacy_meta_rollover.
std::uint64_t append_size_limit(std::uint64_t max_block_bytes, bool legacy_meta_rollover);

// Most bytes an append at `append_offset` can add under `size_limit`.
std::uint64_t append_room(std::uint64_t size_limit, std::uint64_t append_offset);

}  // namespace qel::business
