#include "business/append_batch_opening.h"

#include <utility>

#include "business/reply_text.h"
#include "storage/block_store.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {

AppendBatchOpening::AppendBatchOpening(std::shared_ptr<Request> session,
                                       std::shared_ptr<SessionState> state,
                                       std::shared_ptr<AppendBatchStream> batch,
                                       ChunkSettings chunks, FinishBatch finish_batch)
    : session_(std::move(session)),
      state_(std::move(state)),
      batch_(std::move(batch)),
      chunks_(chunks),
      finish_batch_(std::move(finish_batch)),
      pending_(batch_->blocks.size()) {}

void AppendBatchOpening::start(storage::BlockStore& store) {
  // The ids are copied first: a completion may already write its block.
  std::vector<std::string> block_ids;
  for (const auto& block : batch_->blocks) block_ids.push_back(block.block_id);
  for (std::size_t i = 0; i < block_ids.size(); ++i) {
    // Each block's state is read after the connection's earlier changes to it.
    std::shared_ptr<BlockChangeOrder::Turn> turn = state_->change_order.take(block_ids[i]);
    BlockChangeOrder::Turn& place = *turn;
    place.when_first([self = shared_from_this(), &store, block_id = block_ids[i], i,
                      turn = std::move(turn)] {
      store.get_block_info(block_id, turn->ending([self, i](storage::BlockInfo info) {
        self->on_block_info(i, info);
      }));
    });
  }
}

void AppendBatchOpening::on_block_info(std::size_t index, const storage::BlockInfo& info) {
  // An id the store calls invalid is kept as an absent block: its append
  // fails with BLOCK_ID_INVALID at its turn. Any other lookup the store did
  // not make (a full queue above all) would report a false state.
  const bool looked_at = info.ok || info.code == protocol::ErrorCode::BLOCK_ID_INVALID;
  AppendBatchStream::BlockState& block = batch_->blocks[index];
  if (looked_at) {
    block.append_offset = info.exists ? info.size_bytes : 0;
    block.current_head_hash = info.head_hash;
    if (block.base_head_hash.empty()) block.base_head_hash = info.head_hash;
  }
  bool last = false;
  {
    telemetry::MutexLock lock(mutex_);
    if (looked_at) {
      blocks_state_.push_back(make_batch_block_state(block, info));
    } else if (!failure_) {
      failure_ = info.code;
    }
    last = --pending_ == 0;
  }
  if (last) finish();
}

void AppendBatchOpening::finish() {
  // The last completion: every other one has left the mutex for good, so
  // the lock here costs nothing and keeps the analysis simple.
  std::optional<protocol::ErrorCode> failure;
  nlohmann::json blocks_state;
  {
    telemetry::MutexLock lock(mutex_);
    failure = failure_;
    blocks_state = std::move(blocks_state_);
  }
  std::shared_ptr<AppendBatchStream> batch = std::move(batch_);
  const std::string batch_id = batch->batch_id;
  std::shared_ptr<Request> finish;
  if (failure) {
    {
      telemetry::MutexLock lock(state_->mutex);
      auto it = state_->append_batches.find(batch_id);
      if (it != state_->append_batches.end() && it->second == batch) {
        state_->append_batches.erase(it);
      }
      finish = std::move(batch->finish_session);
    }
    batch.reset();
    send_append_error(session_, *failure, kAppendBatchAction, "", batch_id);
    if (finish) {
      send_append_error(finish, protocol::ErrorCode::BATCH_NOT_FOUND, kAppendBatchFinishAction, "",
                        batch_id, reason_details("append_batch was refused"));
    }
    return;
  }
  nlohmann::json reply = make_append_batch_ready_reply(*batch, blocks_state, chunks_);
  {
    // Under the mutex append_batch_finish tests `ready` under: a finish
    // either sees the batch ready or leaves its session for this step.
    telemetry::MutexLock lock(state_->mutex);
    batch->ready.store(true, std::memory_order_release);
    finish = std::move(batch->finish_session);
  }
  // Unless its finish came first, the connection alone owns the batch once
  // the client hears of it.
  if (!finish) batch.reset();
  session_->reply(reply);
  if (finish) finish_batch_(std::move(finish), std::move(batch));
}

}  // namespace qel::business
