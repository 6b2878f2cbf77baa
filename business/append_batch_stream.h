#pragma once

// One append batch (append_batch until append_batch_finish) on a
// connection, held by shared pointer in SessionState::append_batches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "business/block_change_order.h"
#include "business/intake_failure.h"
#include "business/session_budget.h"
#include "protocol/error_code.h"
#include "storage/storage_records.h"


namespace qel::business {

class Request;

// Threads: the block-info completions of the opening (any I/O thread) each
// write only their own BlockState, then the last one publishes `ready`
// under the session state's mutex. While the batch is in the connection's
// map the session's strand alone touches `records`, `buffered_bytes`, the
// intake fields and `budget`. An append_batch_finish before `ready` takes
// the batch out of the map, takes its turns and leaves its session in
// `finish_session` (under the mutex); the last completion then answers
// append_batch_ready and finishes the batch. Holds no session pointer but
// that of a finish waiting for the opening.
struct AppendBatchStream {
  struct BlockState {
    std::string block_id;  // any non-empty text; checked by the store at its turn
    std::optional<std::uint64_t> expected_size;
    std::string base_head_hash;  // the client's; else the head seen at opening
    std::string consistency_mode = storage::kLinearMode;
    std::uint64_t client_microtimestamp = 0;
    std::uint64_t lease_epoch = 0;
    std::string fencing_token;
    std::string replication_policy = "strict";
    bool meta_chain_link = false;
    bool legacy_meta_rollover = false;
    std::uint64_t append_offset = 0;  // the block's size at opening
    std::string current_head_hash;
  };

  struct Record {
    std::string record_id;
    std::uint32_t record_len = 0;  // of the last frame received for the record
    storage::Bytes data;
  };

  // When the stream was opened (read by SessionState::prune_stale, which
  // nothing in the running node calls: a stream lives until its finish or
  // the connection's end, held within the connection's budget).
  std::chrono::steady_clock::time_point created_at{};

  std::string batch_id;
  std::string nonce_id;
  std::string protocol = "v3";
  std::atomic<bool> ready{false};
  std::vector<BlockState> blocks;
  std::unordered_map<std::string, Record> records;  // by record id
  std::uint64_t total_bytes = 0;    // as declared
  std::uint32_t records_count = 0;  // as declared, low 32 bits

  // Bytes kept in `records`, and the most the batch may keep.
  std::uint64_t buffered_bytes = 0;
  std::uint64_t max_buffered_bytes = 0;
  // Set when a record frame could not be kept (over the batch's bound, the
  // per-batch record limit or the connection's budget): the records are
  // dropped and append_batch_finish answers with `intake_failure`.
  std::optional<IntakeFailure> intake_failure;

  // The batch's open slot and buffered bytes on the connection's budget.
  BudgetClaim budget;
  // Taken by append_batch_finish, one per block: the batch's place among
  // the connection's changes to each of its blocks.
  BlockTurns turns;
  // The session of an append_batch_finish that came before `ready`.
  std::shared_ptr<Request> finish_session;
};

}  // namespace qel::business
