#pragma once

// The block-info step of one append_batch: the state of every listed block
// is read from the store, and the completion that brings in the last one
// answers "append_batch_ready" (or, when the store could not look at a
// block, drops the batch and answers the store's code). An
// append_batch_finish that came before it is carried out right after the
// ready reply (or answered BATCH_NOT_FOUND after the refusal).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "business/append_batch_stream.h"
#include "business/append_replies.h"
#include "business/session_state.h"
#include "protocol/error_code.h"
#include "storage/storage_records.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"
#include "business/request.h"

namespace qel::storage {
class BlockStore;
}

namespace qel::business {

// Create with std::make_shared, then start() once. The pending lookups keep
// it alive; it keeps the append_batch request's session (for its one reply),
// the connection's state (to drop a failed batch) and the batch.
class AppendBatchOpening : public std::enable_shared_from_this<AppendBatchOpening> {
 public:
  // Commits a ready batch whose finish came before it was ready, answering
  // the finish's session; runs on the thread of the last completion.
  using FinishBatch = std::function<void(std::shared_ptr<Request> finish,
                                         std::shared_ptr<AppendBatchStream> batch)>;

  AppendBatchOpening(std::shared_ptr<Request> session,
                     std::shared_ptr<SessionState> state,
                     std::shared_ptr<AppendBatchStream> batch, ChunkSettings chunks,
                     FinishBatch finish_batch);

  // Asks the store for every block's state, in block order. The completions
  // run on any I/O thread, or at once inside the call when the store
  // refuses a lookup.
  void start(storage::BlockStore& store);

 private:
  void on_block_info(std::size_t index, const storage::BlockInfo& info);
  void finish();

  // Set at construction.
  const std::shared_ptr<Request> session_;
  const std::shared_ptr<SessionState> state_;
  // Dropped by the last completion before it replies, so that the batch's
  // owner is the connection alone once the client hears of it.
  std::shared_ptr<AppendBatchStream> batch_;
  const ChunkSettings chunks_;
  const FinishBatch finish_batch_;

  telemetry::Mutex mutex_;
  std::size_t pending_ GUARDED_BY(mutex_) = 0;
  nlohmann::json blocks_state_ GUARDED_BY(mutex_) = nlohmann::json::array();
  std::optional<protocol::ErrorCode> failure_ GUARDED_BY(mutex_);
};

}  // namespace qel::business
