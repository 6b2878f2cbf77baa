/*
 * Reads a single-block append request into one struct and checks it in two stages.
 * check_append_entries needs the request alone; check_append_opening compares it with the block's
 * state and so must follow the store lookup. Both return the first refusal found, or nothing when
 * the request may go on. The size helpers at the end do the limit arithmetic without wrapping at
 * 64 bits, and append_commit_options uses one of them too.
 */
#include "business/append_entries_request.h"

#include <limits>
#include <utility>

#include "business/append_commit_fields.h"
#include "business/append_replies.h"
#include "business/reply_text.h"
#include "business/request_field_checks.h"
#include "protocol/block_id.h"
#include "protocol/json_fields.h"

namespace qel::business {

namespace {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::json_value_string;
using protocol::json_value_uint;

constexpr const char* kReasonRolloverNeedsLink = "legacy_meta_rollover requires meta_chain_link";
constexpr const char* kReasonMetaChainLink =
    "meta_chain_link requires linear CAS and a single bounded wire entry";
// Inclusive: a declared 4096 bytes passes, 4097 is refused.
constexpr std::uint64_t kMaxMetaChainWireBytes = 4096;

AppendRefusal refusal(ErrorCode code, const char* reason) {
  return {code, reason_details(reason)};
}

// The full length is tested too, so the short text fffc does not count. The other characters are
// left to is_valid_block_id.
bool starts_with_meta_zone(const std::string& block_id) {
  return block_id.size() == 16 && block_id.compare(0, 4, "fffc") == 0;
}

}  // namespace

AppendEntriesRequest read_append_entries(const json& request) {
  AppendEntriesRequest r;
  r.block_id = json_value_string(request, "block_id", "");
  r.batch_id = json_value_string(request, "batch_id", "");
  r.nonce_id = json_value_string(request, "nonce_id", "");
  r.protocol = json_value_string(request, "protocol", "v3");
  r.signature = json_value_string(request, "signature", "");
  r.auth_kind = get_auth_kind(request);
  r.crypto_profile_ok = crypto_profile_ok(request);
  r.bytes = json_value_uint(request, "bytes").value_or(0);
  // When this is absent, check_append_opening skips the size comparison; an explicit 0 demands an
  // empty or absent block unless the append is mergeable.
  r.expected_size = json_value_uint(request, "expected_size");
  read_append_commit_fields(request, r);
  return r;
}

std::optional<AppendRefusal> check_append_entries(const AppendEntriesRequest& r) {
  if (const auto fault = signed_fields_fault(r.signature, r.auth_kind, r.crypto_profile_ok,
                                             SignatureRule::optional)) {
    return refusal(fault->code, fault->reason);
  }
  // The first empty field in this order is named, so a request lacking all three is told that
  // block_id is required.
  for (const auto& [key, value] : {std::pair{"block_id", &r.block_id},
                                   std::pair{"batch_id", &r.batch_id},
                                   std::pair{"nonce_id", &r.nonce_id}}) {
    if (value->empty()) {
      return AppendRefusal{ErrorCode::INVALID_INPUT,
                           reason_details(std::string(key) + " is required")};
    }
  }
  if (r.legacy_meta_rollover && !r.meta_chain_link) {
    return refusal(ErrorCode::INVALID_INPUT, kReasonRolloverNeedsLink);
  }
  // Runs before the id's form check, so a link whose id is both malformed and outside the meta
  // zone is answered INVALID_INPUT.
  if (r.meta_chain_link &&
      (r.mergeable() || !r.expected_size || !starts_with_meta_zone(r.block_id) || r.bytes < 1 ||
       r.bytes > kMaxMetaChainWireBytes)) {
    return refusal(ErrorCode::INVALID_INPUT, kReasonMetaChainLink);
  }
  if (!protocol::is_valid_block_id(r.block_id)) {
    return AppendRefusal{ErrorCode::BLOCK_ID_INVALID, reason_details(kReasonBlockIdForm)};
  }
  return std::nullopt;
}

std::optional<AppendRefusal> check_append_opening(const AppendEntriesRequest& r,
                                                  const storage::BlockInfo& info,
                                                  std::uint64_t max_block_bytes) {
  // A refused lookup says nothing about the block: opening at size 0 would
  // answer a false current state.
  if (!info.ok) return AppendRefusal{info.code, nullptr};
  const std::uint64_t current = info.exists ? info.size_bytes : 0;
  if (info.meta_chain_sealed) {
    return AppendRefusal{ErrorCode::META_CHAIN_PARENT_SEALED, nullptr};
  }
  // A mergeable append skips both comparisons but still has to fit the size limit. Otherwise an
  // expected_size of 100 against a block of 120 bytes gives CONFLICT with both numbers.
  if (!r.mergeable()) {
    if (r.expected_size && *r.expected_size != current) {
      return AppendRefusal{
          ErrorCode::CONFLICT,
          {{"expected_size", *r.expected_size}, {"current_size", current}}};
    }
    if (!r.base_head_hash.empty() && r.base_head_hash != info.head_hash) {
      return AppendRefusal{ErrorCode::CONFLICT,
                           {{"base_head_hash", r.base_head_hash},
                            {"current_head_hash", info.head_hash},
                            {"current_size", current},
                            {"current_generation", info.generation}}};
    }
  }
  // Compared by subtraction, because current + r.bytes could wrap to a small total that seems to
  // fit. The 0 put in total on a wrap is not used, as fits is then false.
  const bool wraps = r.bytes > std::numeric_limits<std::uint64_t>::max() - current;
  const std::uint64_t total = wraps ? 0 : current + r.bytes;
  // The rollover reserve may be entered but not extended. With a limit of 1000 and a reserve of,
  // say, 100, a block at 990 may take 50 bytes with the flag, while one at 1001 takes none.
  const bool fits = !wraps && (total <= max_block_bytes ||
                               (r.legacy_meta_rollover && current <= max_block_bytes &&
                                total <= append_size_limit(max_block_bytes, true)));
  if (!fits) return AppendRefusal{ErrorCode::NO_SPACE, nullptr};
  return std::nullopt;
}

std::uint64_t append_size_limit(std::uint64_t max_block_bytes, bool legacy_meta_rollover) {
  if (!legacy_meta_rollover) return max_block_bytes;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Stops at the largest 64-bit value, since a wrapped sum would give a tiny limit.
  return max_block_bytes > max - kLegacyMetaRolloverBytes ? max
                                                           : max_block_bytes +
                                                                 kLegacyMetaRolloverBytes;
}

std::uint64_t append_room(std::uint64_t size_limit, std::uint64_t append_offset) {
  // Tested first because the unsigned difference would wrap past the limit: with a limit of 1000,
  // offset 990 leaves 10 and offset 1040 leaves 0.
  return append_offset >= size_limit ? 0 : size_limit - append_offset;
}

}  // namespace qel::business
