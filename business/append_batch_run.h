#pragma once

// The appends of one accepted append batch: record i (in record order) to
// block i (in block order), one store append and commit quorum wait after
// the other. The first failure ends the run with one error reply that names
// the blocks already committed (they stay: "atomicity":"per_block");
// success ends it with one "append_batch_complete".

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "business/block_change_order.h"

#include "business/append_batch_stream.h"
#include "business/append_services.h"
#include "business/commit_quorum_wait.h"
#include "business/record_order.h"
#include "business/session_budget.h"
#include "storage/storage_records.h"
#include "business/request.h"

namespace qel::business {

using BatchBlocks = std::vector<AppendBatchStream::BlockState>;

// Create with std::make_shared, then start() once. Strictly sequential: at
// most one store append or quorum wait is outstanding, and each hand-over
// passes through the store's or the wait's posting, so the run's state needs
// no lock. Only the pending completion holds the run; once the reply is
// sent nothing keeps it. The run does not watch the connection.
class AppendBatchRun : public std::enable_shared_from_this<AppendBatchRun> {
 public:
  // `records` in record order; `budget` is the batch's share of the
  // connection's budget, held until the run ends.
  // `turns` (one per block, may be empty) are ended as the run ends; a
  // block's first append waits for its turn.
  AppendBatchRun(const AppendServices& services, std::shared_ptr<Request> session,
                 std::string batch_id, std::string protocol, BatchBlocks blocks,
                 std::vector<BatchRecord> records, BudgetClaim budget, BlockTurns turns = {});

  // Refuses a record count other than the block count, else appends the
  // first block (its completion, on any I/O thread, goes on).
  void start();

  // The store's options for block i's append.
  static storage::CommitOptions commit_options(const AppendServices& services,
                                               const AppendBatchStream::BlockState& block);

 private:
  void append_batch_block();
  void do_append(std::size_t index);
  // The run's end, whichever way: its turns end, so later changes go on.
  void end_turns();
  void on_batch_block_appended(std::size_t index, std::uint64_t bytes,
                               const storage::AppendResult& result);
  void on_batch_block_quorum(std::size_t index, QuorumWaitOutcome outcome);
  void fail_block(std::size_t index, protocol::ErrorCode code, nlohmann::json details);

  // Set at construction.
  const AppendServices& services_;
  const std::shared_ptr<Request> session_;
  const std::string batch_id_;
  const std::string protocol_;
  const BatchBlocks blocks_;

  // Run state.
  std::vector<BatchRecord> records_;
  BudgetClaim budget_;
  std::size_t next_index_ = 0;
  std::uint64_t bytes_appended_ = 0;
  std::vector<std::string> committed_block_ids_;
  BlockTurns turns_;
  // Blocks whose turn has come.
  std::unordered_set<std::string> begun_;
};

}  // namespace qel::business
