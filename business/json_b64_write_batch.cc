/*
 * Turns one inline base64 batch request into decoded writes and a matching list of relay items,
 * then starts a WriteBatchCommit with both. process works in two stages: it first checks and
 * decodes each entry, and only then claims budget and creates the completion, so a refusal in the
 * loop leaves nothing started. Until the completion exists, errors are answered directly on the
 * request; afterwards they go through the completion. The object changes none of its own members
 * during a request; what belongs to the connection comes in through SessionState.
 */
#include "business/json_b64_write_batch.h"

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "business/billing_fields.h"
#include "business/reply_text.h"
#include "business/request_field_checks.h"
#include "business/write_batch_completion.h"
#include "business/write_batch_item_check.h"
#include "business/write_item_validation.h"
#include "protocol/base64.h"
#include "protocol/json_fields.h"

namespace qel::business {
namespace {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::json_value_string;
using protocol::json_value_uint;

// Answers in the shape of a batch completion error although no WriteBatchCompletion exists yet,
// using its static builder for the body.
void send_prepare_error(const std::shared_ptr<Request>& session,
                        const std::string& batch_id, const std::string& protocol,
                        ErrorCode code, const json& details) {
  session->refuse(code,
                  WriteBatchCompletion::make_complete_error(code, batch_id, protocol, details));
}

}  // namespace

JsonB64WriteBatch::JsonB64WriteBatch(const WriteBatchServices& services,
                                     std::string origin_node_id,
                                     std::shared_ptr<system::StorageEnforcementState> enforcement)
    : services_(services),
      origin_node_id_(std::move(origin_node_id)),
      enforcement_(std::move(enforcement)) {}

bool JsonB64WriteBatch::blocklist_refuses(const std::string& item_id,
                                          const std::string& block_id, ErrorCode& code,
                                          json& details) const {
  const std::string& mode = services_.system.enforcement_mode;
  // Mode "off" and a missing enforcement state both skip the evaluation, so nothing is logged
  // either.
  if (mode == "off" || !enforcement_) return false;
  const system::EnforcementDecision decision = enforcement_->evaluate(block_id, system::EnforcementOperation::write);
  if (decision.allowed) return false;
  // Passing with a warning takes both conditions. A mode such as "warn" still refuses when
  // enforcement_enabled is true, and "enforce" refuses whatever that flag says.
  if (mode != "enforce" && !services_.system.enforcement_enabled) {
    log_write_batch_line("storage_enforcement_warn action=write_batch transfer=json_b64 block_id=" +
                         block_id + " reason=" + decision.reason_code +
                         " tombstone=" + decision.tombstone_id);
    return false;
  }
  details = {{"enforcement_mode", mode},
             {"reason_code", decision.reason_code},
             {"tombstone_id", decision.tombstone_id},
             {"physical_delete_required", decision.delete_tombstone_active},
             {"reason", decision.reason_code.empty() ? "storage_enforcement_rejected"
                                                     : decision.reason_code},
             {"item_id", item_id},
             {"block_id", block_id}};
  // An active tombstone takes precedence over the general blocklist code.
  code = decision.delete_tombstone_active ? ErrorCode::STORAGE_DELETE_TOMBSTONE_ACTIVE
                                          : ErrorCode::STORAGE_NETWORK_BLOCKLISTED;
  return true;
}

void JsonB64WriteBatch::process(std::shared_ptr<Request> session,
                                const json& request, const std::string& batch_id,
                                SessionState& state) const {
  const std::shared_ptr<SessionBudget>& budget = state.budget;
  const std::string protocol = json_value_string(request, "protocol", "v3");
  // Declared outside the try block so that the handler at the end can tell whether the completion
  // already exists.
  std::shared_ptr<WriteBatchCompletion> completion;
  auto refuse = [&](ErrorCode code, const json& details) {
    send_prepare_error(session, batch_id, protocol, code, details);
  };
  try {
    const auto requests = request.find("requests");
    if (requests == request.end() || !requests->is_array()) {
      return refuse(ErrorCode::INVALID_INPUT, reason_details("missing requests array"));
    }
    // Checked before the loop, so an oversized batch is refused without decoding an item. Without
    // a budget no item limit applies here.
    if (budget && !budget->items_allowed(requests->size())) {
      return refuse(ErrorCode::BATCH_LIMIT_EXCEEDED,
                    {{"reason", "too many items"},
                     {"max_batch_items", budget->limits().max_batch_items}});
    }
    std::vector<PendingItemWrite> writes;
    json relay_items = json::array();
    std::uint64_t total_bytes = 0;
    std::set<std::string> item_ids;
    for (std::size_t index = 0; index < requests->size(); ++index) {
      const json& entry = (*requests)[index];
      // Each item is written or the batch is refused naming it, as the
      // binary transfer checks it.
      if (auto refusal = check_write_item(entry, index, WriteBatchTransfer::inline_base64,
                                          item_ids)) {
        return refuse(refusal->code, refusal->details);
      }
      const std::string& item_id = json_string_ref(entry, "request_id");
      const std::string& block_id = json_string_ref(entry, "block_id");
      const std::string& data_b64 = json_string_ref(entry, "data_b64");  // not copied
      // Added only after check_write_item has run, so the check sees the ids of earlier entries
      // and not this entry's own.
      item_ids.insert(item_id);
      ErrorCode code = ErrorCode::INTERNAL_ERROR;
      json details;
      if (blocklist_refuses(item_id, block_id, code, details)) {
        // blocklist_refuses knows the item and block but not the position, so the index is added
        // here.
        details["item_index"] = index;
        return refuse(code, details);
      }
      protocol::Base64Decoded decoded = protocol::base64_decode(data_b64);
      if (!decoded.ok()) {
        json details = base64_refusal_details("data_b64", data_b64, decoded);
        details["item_id"] = item_id;
        details["block_id"] = block_id;
        details["item_index"] = index;
        return refuse(ErrorCode::INVALID_PAYLOAD, details);
      }
      storage::Bytes data = std::move(decoded.bytes);
      // Text can decode without an error and still yield no bytes; an empty block is refused, not
      // written.
      if (data.empty()) {
        return refuse(ErrorCode::INVALID_PAYLOAD,
                      batch_item_fault_details("requests", index,
                                               "data_b64 decodes to nothing", entry));
      }
      const WriteItemFields fields = read_write_item_fields(entry);
      // The relay item is built from the ids, nonce, signature, billing, auth kind and crypto
      // profile; the decoded data isn't passed to it.
      json relay_item = make_relay_write_item(
          item_id, block_id, json_string_ref(entry, "nonce_id"), json_string_ref(entry, "signature"),
          fields.billing, get_auth_kind(entry), get_crypto_profile(entry));
      relay_items.push_back(std::move(relay_item));
      // Counts decoded bytes, not base64 characters: "AAAA" adds 3, not 4. It must come before
      // `data` is moved into the write below, which would leave its size unreliable.
      total_bytes += data.size();
      PendingItemWrite write;
      write.item_id = item_id;
      write.block_id = block_id;
      write.data = std::move(data);
      write.options = write_item_options(fields, origin_node_id_);
      writes.push_back(std::move(write));
    }
    // Only an empty array gets this far without writes, since each entry either adds one or
    // returns. The check also protects relay_items.front() below, which is undefined on an empty
    // array.
    if (writes.empty()) return refuse(ErrorCode::INVALID_INPUT, reason_details("no valid requests"));

    BudgetClaim claim = BudgetClaim::open(budget);
    if (!claim.valid()) {
      return refuse(ErrorCode::BATCH_LIMIT_EXCEEDED, reason_details("too many open streams"));
    }
    // Reserves the sum for the whole batch in one step, so the budget either grants the entire
    // batch or refuses it.
    const BudgetVerdict verdict = claim.reserve_buffered(total_bytes);
    if (verdict != BudgetVerdict::granted) {
      return refuse(budget_refusal_code(verdict),
                    budget_refusal_details(verdict, "buffered bytes"));
    }
    // Describes the first item only, and must run before relay_items is moved into the start call.
    json billing_diag = describe_billing_wallet_ids(relay_items.front(), "json_b64");
    // Takes the item count before `writes` is moved into the commit below. The claim moves in as
    // well, so the budget stays held beyond the end of this method.
    completion = std::make_shared<WriteBatchCompletion>(
        services_.io_ctx, session, batch_id, protocol, kJsonB64Texts, writes.size(), total_bytes,
        services_.finish_timer_ms, nullptr, std::move(claim));
    auto commit = std::make_shared<WriteBatchCommit>(services_, completion, std::move(writes),
                                                     nullptr, std::move(billing_diag),
                                                     state.change_order);
    commit->start({{"protocol", protocol}, {"items", std::move(relay_items)}});
  } catch (...) {
    // The boundary of the request: whatever escaped is answered, not lost.
    const PrepareFailure failure = describe_prepare_exception(batch_id, std::current_exception());
    log_write_batch_line(failure.log_line);
    // An exception thrown while the commit is created or started is reported through the
    // completion, not by a second, separate refusal.
    if (completion) return completion->send_error(ErrorCode::INTERNAL_ERROR, failure.details);
    refuse(ErrorCode::INTERNAL_ERROR, failure.details);
  }
}

// Rethrows the stored exception to sort it by type, since an exception_ptr can't be inspected
// directly. `error` must not be null: rethrowing a null pointer is undefined.
PrepareFailure describe_prepare_exception(const std::string& batch_id, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {"write_batch json_b64 exception batch_id=" + batch_id + " message=" + e.what(),
            {{"reason", "write_batch_json_b64_exception"},
             {"phase", "prepare"},
             {"retryable", true},
             {"message", e.what()}}};
  } catch (...) {
    return {"write_batch json_b64 unknown exception batch_id=" + batch_id,
            {{"reason", "write_batch_json_b64_unknown_exception"},
             {"phase", "prepare"},
             {"retryable", true}}};
  }
}

}  // namespace qel::business
