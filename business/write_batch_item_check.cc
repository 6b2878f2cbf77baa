/*
 * Decides whether one entry of a batch's "requests" can be taken and, if not, builds the details
 * of the error reply. The checks run in a fixed order and the first failure decides the refusal,
 * so later steps read names that earlier ones found present. Nothing is remembered between calls:
 * the caller collects the accepted ids and passes them in, and a repeat is noticed only if it did
 * so.
 */
#include "business/write_batch_item_check.h"

#include <string_view>

#include "business/billing_fields.h"
#include "business/request_field_checks.h"
#include "business/write_batch_commit.h"
#include "business/write_item_validation.h"
#include "protocol/chunk_frame_encoder.h"
#include "protocol/json_fields.h"

namespace qel::business {
namespace {

using nlohmann::json;
using protocol::ErrorCode;

WriteItemRefusal item_refusal(std::size_t index, std::string_view fault, const json& entry,
                              ErrorCode code = ErrorCode::INVALID_INPUT) {
  return {code, batch_item_fault_details("requests", index, fault, entry)};
}

// The frames' part: ids they can carry and a body to carry.
std::string binary_fault(const json& entry) {
  // The limit is on bytes, not characters: 255 ASCII letters pass, while 128 two-byte letters make
  // 256 bytes and are refused.
  if (json_string_ref(entry, "request_id").size() > protocol::kMaxFrameStringSize ||
      json_string_ref(entry, "block_id").size() > protocol::kMaxFrameStringSize) {
    return "request_id or block_id longer than 255 bytes";
  }
  const std::optional<std::uint64_t> bytes = protocol::json_value_uint(entry, "bytes");
  if (!bytes) return "bytes is required";
  if (*bytes == 0) return "bytes is 0: a block's body is never empty";
  return {};
}

}  // namespace

const char* write_batch_transfer_name(WriteBatchTransfer transfer) {
  return transfer == WriteBatchTransfer::binary_chunks ? "binary_chunks" : "json_b64";
}

std::optional<WriteItemRefusal> check_write_item(const json& entry, std::size_t index,
                                                 WriteBatchTransfer transfer,
                                                 const std::set<std::string>& earlier_ids) {
  const bool binary = transfer == WriteBatchTransfer::binary_chunks;
  // The body travels inside the entry only on the inline transfer, so only there is "data_b64"
  // demanded; a binary entry declares "bytes" instead.
  std::string fault =
      binary ? required_string_fault(entry, {"request_id", "block_id", "nonce_id"})
             : required_string_fault(entry, {"request_id", "block_id", "nonce_id", "data_b64"});
  if (fault.empty() && binary) fault = binary_fault(entry);
  if (!fault.empty()) return item_refusal(index, fault, entry);
  const std::string& item_id = json_string_ref(entry, "request_id");
  // Results and frames name items by id: two items of one id could not be
  // told apart.
  if (earlier_ids.count(item_id) != 0) {
    return item_refusal(index, "request_id repeats an earlier item's", entry);
  }
  const std::string& signature = json_string_ref(entry, "signature");
  const std::string auth_kind = get_auth_kind(entry);
  // This fault hides the string above and brings its own error code, which is passed on in place
  // of the default.
  if (const auto fault =
          signed_fields_fault(signature, auth_kind, crypto_profile_ok(entry), SignatureRule::required)) {
    return item_refusal(index, fault->reason, entry, fault->code);
  }
  // The billing check reads the relay's form of an item, so one is built for it here and dropped
  // on return.
  const json relay_item = make_relay_write_item(
      item_id, json_string_ref(entry, "block_id"), json_string_ref(entry, "nonce_id"), signature,
      read_write_item_fields(entry).billing, auth_kind, get_crypto_profile(entry));
  json billing = check_billing_wallet_ids(relay_item, write_batch_transfer_name(transfer));
  // Null means the billing check has no objection, and the entry is accepted.
  if (billing.is_null()) return std::nullopt;
  // The billing check's own reason and members, with the item named.
  billing["item_index"] = index;
  billing["item_id"] = item_id;
  billing["block_id"] = json_string_ref(entry, "block_id");
  return WriteItemRefusal{ErrorCode::INVALID_INPUT, std::move(billing)};
}

}  // namespace qel::business
