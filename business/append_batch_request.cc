/*
 * Turns the JSON of one append_batch request into typed header values and a list of block entries,
 * or into a single refusal. The header reader falls back to defaults and refuses nothing, while
 * the block reader checks the entries in array order and stops at the first fault. Its caller must
 * tell three outcomes apart: blocks to open, a refusal to send, or gate_refused.
 */
#include "business/append_batch_request.h"

#include "business/append_commit_fields.h"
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

// A present flag that is not a JSON boolean (null included) is refused.
bool flag_malformed(const json& entry, const char* key) {
  if (!entry.is_object()) return false;
  auto member = entry.find(key);
  return member != entry.end() && !member->is_boolean();
}

// The block list stays empty, so entries read before the fault do not reach the caller.
AppendBatchBlocks refused(const std::string& block_id, ErrorCode code, json details) {
  AppendBatchBlocks result;
  result.refusal = AppendRefusal{code, std::move(details)};
  result.refused_block_id = block_id;
  return result;
}

AppendBatchStream::BlockState read_block(const json& entry, const std::string& block_id) {
  AppendBatchStream::BlockState block;
  block.block_id = block_id;
  // Left absent when the client sent none, which differs from an explicit 0: the meta-chain check
  // demands a sent value, and AppendBatchRun otherwise uses the size seen at opening.
  block.expected_size = json_value_uint(entry, "expected_size");
  read_append_commit_fields(entry, block);
  return block;
}

}  // namespace

AppendBatchHeader read_append_batch_header(const json& request) {
  AppendBatchHeader header;
  header.batch_id = json_value_string(request, "batch_id", "");
  header.nonce_id = json_value_string(request, "nonce_id", "");
  header.protocol = json_value_string(request, "protocol", "v3");
  header.total_bytes = json_value_uint(request, "total_bytes").value_or(0);
  header.records_count =
      static_cast<std::uint32_t>(json_value_uint(request, "records_count").value_or(0));
  return header;
}

AppendBatchBlocks read_append_batch_blocks(const json& request, std::uint64_t total_bytes,
                                           std::uint64_t max_append_batch_bytes,
                                           const BlockGate& gate) {
  auto entries = request.find("blocks");
  if (entries == request.end() || !entries->is_array()) {
    return refused("", ErrorCode::INVALID_INPUT, reason_details("missing blocks array"));
  }
  AppendBatchBlocks result;
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const json& entry = (*entries)[index];
    const std::string block_id = json_value_string(entry, "block_id", "");
    // A block is appended to or the batch is refused naming it: none is
    // skipped.
    const std::string missing = required_string_fault(entry, {"block_id"});
    if (!missing.empty()) {
      return refused("", ErrorCode::INVALID_INPUT,
                     batch_item_fault_details("blocks", index, missing, entry));
    }
    // Checked here, not at the block's turn: a batch refused after some of
    // its blocks were appended would be appended twice when resent.
    if (!protocol::is_valid_block_id(block_id)) {
      return refused(block_id, ErrorCode::BLOCK_ID_INVALID,
                     batch_item_fault_details("blocks", index, kReasonBlockIdForm, entry));
    }
    // The gate sees only well-formed ids. It runs before the batch-wide checks below, so it may
    // let blocks through in a batch that is then refused.
    if (!gate(block_id)) {
      AppendBatchBlocks gated;
      gated.gate_refused = true;
      gated.refused_block_id = block_id;
      return gated;
    }
    AppendBatchStream::BlockState block = read_block(entry, block_id);
    // The reader sets a flag only for a JSON true, so a text "true" would read as false and the
    // block would be appended as an ordinary one. Testing the raw entry catches that.
    if (flag_malformed(entry, "meta_chain_link") || flag_malformed(entry, "legacy_meta_rollover")) {
      return refused(block_id, ErrorCode::INVALID_INPUT,
                     reason_details("meta-chain flags must be boolean"));
    }
    if (block.legacy_meta_rollover && !block.meta_chain_link) {
      return refused(block_id, ErrorCode::INVALID_INPUT,
                     reason_details("legacy_meta_rollover requires meta_chain_link"));
    }
    // An absent consistency_mode has already become linear, but expected_size has no default here.
    // The id fffc000000000001 passes, one starting with fffd does not.
    if (block.meta_chain_link &&
        (!block.expected_size || block.consistency_mode != storage::kLinearMode ||
         block_id.size() != 16 || block_id.compare(0, 4, "fffc") != 0)) {
      return refused(block_id, ErrorCode::INVALID_INPUT,
                     reason_details("meta_chain_link requires explicit linear CAS in meta zone"));
    }
    result.blocks.push_back(std::move(block));
  }
  if (result.blocks.empty()) {
    return refused("", ErrorCode::INVALID_INPUT, reason_details("blocks array empty"));
  }
  // The bound itself is allowed: with a limit of 1000, a total of 1000 passes and 1001 is refused.
  if (total_bytes > max_append_batch_bytes) {
    return refused("", ErrorCode::PAYLOAD_TOO_LARGE,
                   {{"reason", "total_bytes exceeds max_append_batch_bytes"},
                    {"max_append_batch_bytes", max_append_batch_bytes}});
  }
  return result;
}

}  // namespace qel::business
