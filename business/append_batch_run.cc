/*
 * Carries out an accepted batch as a chain of callbacks: append_batch_block picks the next index,
 * do_append hands its record to the store, on_batch_block_appended waits for the commit quorum,
 * and on_batch_block_quorum returns to append_batch_block. Running out of blocks ends the chain
 * with the complete reply; a refused append or a failed quorum ends it in fail_block. Both ends
 * release the budget and the turns before they reply.
 */
#include "business/append_batch_run.h"

#include <exception>
#include <utility>

#include "business/append_commit_fields.h"
#include "business/append_replies.h"
#include "business/block_replies.h"
#include "business/reply_text.h"
#include "storage/block_store.h"
#include "telemetry/client_text.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"
#include "telemetry/metrics_collector.h"

namespace qel::business {

namespace {

using nlohmann::json;
using protocol::ErrorCode;

}  // namespace

// The services are kept by reference and read in later callbacks, so they must outlive the run.
AppendBatchRun::AppendBatchRun(const AppendServices& services,
                               std::shared_ptr<Request> session,
                               std::string batch_id, std::string protocol, BatchBlocks blocks,
                               std::vector<BatchRecord> records, BudgetClaim budget,
                               BlockTurns turns)
    : services_(services),
      session_(std::move(session)),
      batch_id_(std::move(batch_id)),
      protocol_(std::move(protocol)),
      blocks_(std::move(blocks)),
      records_(std::move(records)),
      budget_(std::move(budget)),
      turns_(std::move(turns)) {}

void AppendBatchRun::start() {
  // Records pair with blocks by index alone, so unequal counts would leave one side without a
  // partner. With 3 blocks and 2 records nothing is appended.
  if (records_.size() != blocks_.size()) {
    budget_.reset();
    end_turns();
    return send_append_error(session_, ErrorCode::INVALID_INPUT, kAppendBatchFinishAction, "", batch_id_,
                             {{"reason", "blocks/records cardinality mismatch"},
                              {"blocks_count", blocks_.size()},
                              {"records_count", records_.size()}});
  }
  append_batch_block();
}

storage::CommitOptions AppendBatchRun::commit_options(
    const AppendServices& services, const AppendBatchStream::BlockState& block) {
  // A block sent without expected_size uses its size at opening: if that was 4096, the
  // compare-and-swap value is 4096.
  return append_commit_options(block, block.expected_size.value_or(block.append_offset),
                               services.origin_node_id(), services.settings.storage.max_block_bytes);
}

void AppendBatchRun::append_batch_block() {
  const std::size_t index = next_index_;
  if (index >= blocks_.size()) {
    records_.clear();
    records_.shrink_to_fit();
    budget_.reset();
    end_turns();
    session_->reply(make_append_batch_complete_reply(
        protocol_, batch_id_, bytes_appended_, committed_block_ids_));
    return;
  }
  // Moved on before the append is issued, because its completion comes back here for the next
  // block.
  next_index_ = index + 1;
  const std::string& block_id = blocks_[index].block_id;
  auto turn = turns_.find(block_id);
  // A batch may list a block twice, but its turn is awaited once, since the run keeps it until the
  // end. For blocks A, B, A with turns, the first two wait and the third goes straight to its
  // append.
  if (turn == turns_.end() || !begun_.insert(block_id).second) return do_append(index);
  // The block's first append waits for the connection's earlier changes to it.
  turn->second->when_first([self = shared_from_this(), index] { self->do_append(index); });
}

void AppendBatchRun::do_append(std::size_t index) {
  storage::Bytes data = std::move(records_[index].second);
  const std::uint64_t bytes = data.size();
  // Counted before the store answers; the sum is shown only in the complete reply, which needs
  // every append to have succeeded.
  bytes_appended_ += bytes;
  services_.store.append(blocks_[index].block_id, std::move(data),
                         commit_options(services_, blocks_[index]),
                         [self = shared_from_this(), index, bytes](storage::AppendResult result) {
                           self->on_batch_block_appended(index, bytes, result);
                         });
}

void AppendBatchRun::on_batch_block_appended(std::size_t index, std::uint64_t bytes,
                                             const storage::AppendResult& result) {
  const std::string& block_id = blocks_[index].block_id;
  try {
    if (!result.ok) {
      telemetry::write_capped_stderr_line(
          "append_batch: append failed",
          "append_batch[" + telemetry::bounded_text(batch_id_) + "]: append failed for " +
              telemetry::bounded_text(block_id));
      // Its size and head hash, as known (an append batch names no
      // generation).
      json details = current_state_details(result);
      details.erase("current_generation");
      details.update(result.refusal_details);
      return fail_block(index, result.code, std::move(details));
    }
    // Counts the store's success, so the bytes of a block whose quorum wait then fails stay in the
    // metric.
    if (services_.metrics != nullptr) services_.metrics->bytes_written.fetch_add(bytes);
    wait_for_commit_quorum(services_.io_ctx, services_.settings.storage_sync,
                           services_.settings.storage, result.commit,
                           [self = shared_from_this(), index](QuorumWaitOutcome outcome) {
                             self->on_batch_block_quorum(index, std::move(outcome));
                           });
  } catch (const std::exception& e) {
    telemetry::write_capped_stderr_line(
        "append_batch: async_append callback",
        "append_batch[" + telemetry::bounded_text(batch_id_) + "] async_append callback: " + e.what());
    send_append_error(session_, ErrorCode::INTERNAL_ERROR, kAppendBatchFinishAction, block_id, batch_id_);
  }
}

void AppendBatchRun::on_batch_block_quorum(std::size_t index, QuorumWaitOutcome outcome) {
  if (outcome.ok) {
    // Only a block past its quorum counts as committed. If A passes and B's wait fails, the reply
    // lists A as committed and B as failed, although the store took B's append.
    committed_block_ids_.push_back(blocks_[index].block_id);
    return append_batch_block();
  }
  // fail_block adds members by name, which needs an object, so any other JSON value is replaced by
  // an empty one.
  json details = outcome.details.is_object() ? std::move(outcome.details) : json::object();
  fail_block(index, outcome.code, std::move(details));
}

void AppendBatchRun::end_turns() {
  // Covers blocks the run did not reach as well, so a failed batch does not hold up later changes
  // to them.
  for (auto& [block_id, turn] : turns_) turn->end();
}

void AppendBatchRun::fail_block(std::size_t index, ErrorCode code, json details) {
  budget_.reset();
  end_turns();
  details["atomicity"] = "per_block";
  details["committed_block_ids"] = committed_block_ids_;
  details["failed_block_id"] = blocks_[index].block_id;
  send_append_error(session_, code, kAppendBatchFinishAction, blocks_[index].block_id, batch_id_, details);
}

}  // namespace qel::business
