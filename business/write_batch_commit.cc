/*
 * Carries a batch of block writes from the relay's validation through the store to one collected
 * answer. start() arms the timer and asks the relay; its result either ends the batch with an
 * error or begins the commit pass, which queues each accepted item on its block's turn. A
 * successful write then waits for its commit quorum before its entry goes to the shared completion
 * object, which the steps also ask whether the batch is already answered. Callbacks keep the batch
 * alive through shared_from_this(), so a shared pointer must own it before start() is called.
 */
#include "business/write_batch_commit.h"

#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include "business/billing_fields.h"
#include "business/block_replies.h"
#include "business/commit_quorum_wait.h"
#include "business/relay_error_reply.h"
#include "business/write_item_validation.h"
#include "protocol/error_response.h"
#include "protocol/json_fields.h"
#include "relay/relay_response.h"
#include "storage/block_store.h"

namespace qel::business {
namespace {

using nlohmann::json;
using protocol::ErrorCode;

// Names this file's store calls in a failure's line on standard error.
constexpr const char* kComponent = "write_batch";

// The entry of an item whose write failed inside the node.
json internal_error_entry(const std::string& item_id, const std::string& block_id,
                          json error_details) {
  // Added here so that each caller passes only its reason; the argument has to be a JSON object.
  error_details["retryable"] = true;
  return {{"item_id", item_id},
          {"block_id", block_id},
          {"success", false},
          {"error", "INTERNAL_ERROR"},
          {"error_details", std::move(error_details)}};
}

std::string relay_error_text(const relay::RelayResult& result) {
  // A status of 502 gives the fallback "HTTP 502"; a status of 0 or below, where there is no HTTP
  // answer to name, gives the fixed sentence. The text ends up in a JSON reply, and serializing
  // invalid UTF-8 would throw by default.
  const std::string fallback = result.http_status >= 1
                                   ? "HTTP " + std::to_string(result.http_status)
                                   : std::string("relay returned non-UTF8 error");
  return relay::sanitize_utf8(result.error_message, fallback);
}

json written_entry(const std::string& item_id, const std::string& block_id,
                   const storage::WriteResult& result) {
  json entry = {{"item_id", item_id}, {"block_id", block_id}, {"success", result.ok}};
  if (result.ok) {
    entry["bytes"] = result.bytes;
    entry["commit_id"] = result.commit.commit_id;
    entry["head_hash"] = result.manifest.head_hash;
    entry["content_hash"] = result.manifest.content_hash;
    entry["state_hash"] = result.manifest.state_hash;
    entry["physical_body_hash"] = result.manifest.physical_body_hash;
    entry["generation"] = result.manifest.generation;
  } else {
    entry["error"] = std::string(protocol::error_code_name(result.code));
    // The current state is merged into the top level of the entry, where update() overwrites keys
    // of the same name, while the failure's details go under "error_details".
    entry.update(current_state_details(result));
    // As a single write's refusal says: the block's state and why.
    json details = write_failure_details(result);
    // Only fills a gap: a more specific reason from the failed write is kept.
    if (!details.contains("reason")) details["reason"] = protocol::default_error_reason(result.code);
    entry["error_details"] = std::move(details);
  }
  return entry;
}

}  // namespace

WriteItemFields read_write_item_fields(const nlohmann::json& entry) {
  using protocol::json_value_string;
  using protocol::json_value_uint;
  WriteItemFields fields;
  // Stays optional, unlike the lease epoch below, because a missing size and a size of 0 are
  // treated differently when the options are built.
  fields.expected_size = json_value_uint(entry, "expected_size");
  fields.base_head_hash = json_value_string(entry, "base_head_hash", "");
  fields.lease_epoch = json_value_uint(entry, "lease_epoch").value_or(0);
  fields.fencing_token = json_value_string(entry, "fencing_token", "");
  fields.replication_policy = json_value_string(entry, "replication_policy", "strict");
  // The object test guards both the lookup and the dereference. A "billing" of another type is
  // passed over, and the field keeps its initial value.
  const auto billing = entry.is_object() ? entry.find("billing") : entry.end();
  if (entry.is_object() && billing != entry.end() && billing->is_object()) {
    fields.billing = *billing;
  }
  return fields;
}

storage::CommitOptions write_item_options(const WriteItemFields& fields,
                                          const std::string& origin_node_id) {
  storage::CommitOptions options;
  options.op = "write_full";
  options.consistency_mode = storage::kLinearMode;
  // The flag tells an expected size of 0 from none given, which the number alone could not.
  if (fields.expected_size) {
    options.has_expected_size = true;
    options.expected_size = *fields.expected_size;
  }
  // The word "null" and an empty text both end up as an empty base hash.
  options.base_head_hash = fields.base_head_hash == "null" ? "" : fields.base_head_hash;
  options.origin_node_id = origin_node_id;
  options.lease_epoch = fields.lease_epoch;
  options.fencing_token = fields.fencing_token;
  options.billing_nonce_id = fields.billing.is_object() ? billing_nonce_id(fields.billing) : "";
  options.replication_policy = fields.replication_policy;
  return options;
}

json relay_failure_details(const json& billing_diag, const relay::RelayResult& result,
                           std::uint64_t items, std::uint64_t bytes, bool with_retryable_reason) {
  // The billing diagnostics come first, so the keys set below win where names coincide.
  json details = billing_diag.is_object() ? billing_diag : json::object();
  // One value drives both fields, so they cannot disagree: true goes with
  // "relay_network_or_server_error", false with "relay_rejected".
  const bool retryable = relay_decided_nothing(result);
  details["reason"] = "relay_validate_failed";
  details["phase"] = "relay_validate";
  details["retryable"] = retryable;
  if (with_retryable_reason) {
    details["retryable_reason"] = retryable ? "relay_network_or_server_error" : "relay_rejected";
  }
  details["relay_error"] = relay_error_text(result);
  details["relay_error_code"] = relay::sanitize_utf8(result.error_code, "RELAY_ERROR");
  details["relay_http_status"] = result.http_status;
  details["items"] = items;
  details["bytes"] = bytes;
  return details;
}

WriteBatchCommit::WriteBatchCommit(const WriteBatchServices& services,
                                   std::shared_ptr<WriteBatchCompletion> completion,
                                   std::vector<PendingItemWrite> writes,
                                   std::shared_ptr<WriteBatchStaging> staging,
                                   json billing_diag, BlockChangeOrder& change_order)
    : services_(services),
      completion_(std::move(completion)),
      writes_(std::move(writes)),
      staging_(std::move(staging)),
      billing_diag_(std::move(billing_diag)) {
  // Turns are taken in list order before the relay is asked. Taken after validation, they would
  // follow the order in which the relay's answers arrive.
  for (PendingItemWrite& write : writes_) write.turn = change_order.take(write.block_id);
}

void WriteBatchCommit::start(json relay_body) {
  // Armed before the request goes out, so the wait for the relay is already covered by the
  // timeout.
  completion_->arm_timer();
  log_write_batch_line(std::string(completion_->texts().step_prefix) +
                       "relay validate started batch_id=" + completion_->batch_id() +
                       " items=" + std::to_string(writes_.size()) +
                       (completion_->texts().relay_start_logs_bytes
                            ? " bytes=" + std::to_string(completion_->total_bytes())
                            : std::string()));
  validate_write_items(services_.relay_client, services_.relay_batch_validate,
                       std::move(relay_body),
                       [self = shared_from_this()](relay::RelayResult result) {
                         self->on_validated(result);
                       });
}

void WriteBatchCommit::on_validated(const relay::RelayResult& result) {
  // The batch may have been answered, for instance by the timer, while the relay was still
  // working; its late result is then dropped.
  if (completion_->is_done()) return;
  // An exception must not escape into the relay client's callback; it is turned into an error for
  // the whole batch.
  try {
    if (!result.ok) return on_relay_failed(result);
    do_commit_pass(result);
  } catch (const std::exception& e) {
    log_write_batch_line(std::string("write_batch validate_batch callback: ") + e.what());
    completion_->send_error(ErrorCode::INTERNAL_ERROR,
                            {{"reason", "write_batch_finish_exception"},
                             {"phase", "commit"},
                             {"retryable", true},
                             {"message", e.what()},
                             {"timeout_ms", completion_->timeout_ms()}});
  }
}

void WriteBatchCommit::on_relay_failed(const relay::RelayResult& result) {
  const WriteBatchTexts& texts = completion_->texts();
  // The replace handler keeps dump() from throwing on invalid UTF-8 in the diagnostics. Such an
  // exception would reach the catch in on_validated, and the client would get INTERNAL_ERROR in
  // place of RELAY_REJECTED.
  log_write_batch_line(std::string(texts.step_prefix) + "relay validate failed batch_id=" +
                       completion_->batch_id() + " code=" +
                       relay::sanitize_utf8(result.error_code, "RELAY_ERROR") +
                       " status=" + std::to_string(result.http_status) +
                       " billing_diag=" + billing_diag_.dump(-1, ' ', false,
                                                             json::error_handler_t::replace));
  completion_->send_error(ErrorCode::RELAY_REJECTED,
                          relay_failure_details(billing_diag_, result, writes_.size(),
                                                completion_->total_bytes(),
                                                texts.relay_failure_retryable_reason));
}

void WriteBatchCommit::do_commit_pass(const relay::RelayResult& result) {
  // From here the timer can only answer the commit phase: no file of ours
  // is removed while the store may read it.
  if (!completion_->begin_commit()) return;
  log_write_batch_line(std::string(completion_->texts().step_prefix) +
                       "relay validate finished batch_id=" + completion_->batch_id() +
                       " items=" + std::to_string(writes_.size()));
  // A result that is ok as a whole can still refuse single items. If b is refused among a, b and
  // c, then b is answered at once and a and c go on to the store.
  const std::set<std::string> refused = relay_refused_item_ids(result.data);
  for (PendingItemWrite& write : writes_) {
    // Leaves the loop and not the method, because the cleanup below still has to run for the
    // remaining items.
    if (completion_->is_done()) break;
    if (refused.count(write.item_id) != 0) {
      completion_->send_complete(relay_refused_item_entry(write.item_id, write.block_id));
      continue;
    }
    do_write(write);
  }
  // Items not handed over (refused, or the batch ended mid-pass) are ours
  // to remove, and give up their turns; the store consumes the others.
  if (staging_) staging_->remove_all();
  // do_write moved the turn out of each item it handed over and left a null pointer, so this ends
  // only the turns that were not used.
  for (PendingItemWrite& write : writes_) {
    if (write.turn) write.turn->end();
  }
}

void WriteBatchCommit::do_write(PendingItemWrite& write) {
  const WriteBatchTexts& texts = completion_->texts();
  completion_->note_write_started();
  log_write_batch_line(std::string(texts.step_prefix) + "commit started batch_id=" +
                       completion_->batch_id() + " item_id=" + write.item_id +
                       " block_id=" + write.block_id);
  // Copies both ids, because the item itself is moved away further down.
  auto callback = [self = shared_from_this(), item_id = write.item_id,
                   block_id = write.block_id](storage::WriteResult written) {
    self->on_item_written(item_id, block_id, written);
  };
  // A staged file is the store's from here, whenever the turn comes: the
  // pass's remove_all() leaves it.
  const std::string staged_path = write.staged ? staging_->hand_over(write.staging_index) : "";
  // Taken out before the item is moved, so that `item`, which the turn's functions capture, does
  // not own the turn itself.
  std::shared_ptr<BlockChangeOrder::Turn> turn = std::move(write.turn);
  // Shared because both functions below use it, and they may run after this pass has ended.
  auto item = std::make_shared<PendingItemWrite>(std::move(write));
  turn->run(
      kComponent,
      [self = shared_from_this(), item, staged_path, callback](BlockChangeOrder::Turn& turn) {
        storage::BlockStore& store = self->services_.store;
        // A staged item is passed by path with its expected byte count, any other as data in
        // memory. Both wrap the callback in turn.ending(), which ties the end of the turn to the
        // store's result.
        if (item->staged) {
          store.write_from_file(item->block_id, staged_path, item->expected_bytes,
                                std::move(item->options), turn.ending(callback));
        } else {
          store.write(item->block_id, std::move(item->data), std::move(item->options),
                      turn.ending(callback));
        }
      },
      [self = shared_from_this(), item, staged_path] {
        // The staged file was handed over earlier, so remove_all() no longer covers it and it has
        // to be deleted here. A failed removal is ignored, since the item is answered as an error
        // either way.
        std::error_code ignored;
        if (!staged_path.empty()) std::filesystem::remove(staged_path, ignored);
        self->completion_->send_complete(
            internal_error_entry(item->item_id, item->block_id, {{"reason", "store_call_exception"}}));
      });
}

void WriteBatchCommit::on_item_written(const std::string& item_id, const std::string& block_id,
                                       const storage::WriteResult& result) {
  // A result that arrives after the batch was answered is dropped; the write itself is not undone.
  if (completion_->is_done()) return;
  try {
    if (completion_->texts().logs_each_finished_write) {
      log_write_batch_line(std::string(completion_->texts().step_prefix) +
                           "commit finished batch_id=" + completion_->batch_id() +
                           " item_id=" + item_id + " ok=" + (result.ok ? "true" : "false"));
    }
    json entry = written_entry(item_id, block_id, result);
    // A failed write has no commit to wait for, so its entry goes out at once.
    if (!result.ok) return completion_->send_complete(std::move(entry));
    // The entry is finished but held back until the quorum outcome is known, and the two are
    // passed on together. The lambda is mutable because it moves the entry out, so it can deliver
    // it only once.
    wait_for_commit_quorum(services_.io_ctx, services_.storage_sync, services_.storage,
                           result.commit,
                           [completion = completion_,
                            entry = std::move(entry)](QuorumWaitOutcome outcome) mutable {
                             completion->complete_after_quorum(std::move(entry), outcome);
                           });
  } catch (const std::exception& e) {
    log_write_batch_line(std::string("write_batch async_write callback: ") + e.what());
    // Gives the batch an entry for this item even when building the reply or starting the quorum
    // wait throws.
    completion_->send_complete(internal_error_entry(
        item_id, block_id, {{"reason", "async_write_callback_exception"}, {"message", e.what()}}));
  }
}

}  // namespace qel::business
