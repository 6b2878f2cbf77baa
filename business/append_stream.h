#pragma once

// One append stream (append_entries until append_finish) on a connection,
// keyed by block id in SessionState::append_streams.

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>

#include "business/block_change_order.h"
#include "business/intake_failure.h"
#include "business/session_budget.h"
#include "protocol/error_code.h"
#include "storage/storage_records.h"


namespace qel::business {

class Request;

// Reserved by append_entries (open false) so that a second append_entries
// for the same block sees it at once; opened by the block-info step, which
// fills the request's values under the session state's mutex.
//
// A client need not wait for append_ready: chunks that arrive before it are
// kept as they would be after it (under the mutex, since the block-info step
// may be filling the stream meanwhile), and an append_finish before it takes
// the stream out of the map, takes its place among the block's changes and
// leaves its session in `finish_session`; the block-info step then answers
// append_ready and finishes the stream itself. Once open and in the map,
// only the session's strand touches it (chunk intake, then append_finish,
// which takes it out of the map). Holds no session pointer but that of a
// finish waiting for the opening.
struct AppendStream {
  // When the stream was opened (read by SessionState::prune_stale, which
  // nothing in the running node calls: a stream lives until its finish or
  // the connection's end, held within the connection's budget).
  std::chrono::steady_clock::time_point created_at{};
  bool open = false;

  std::string batch_id;  // set when reserved
  std::string block_id;
  std::string nonce_id;
  std::string protocol = "v3";
  std::string auth_kind;
  std::string signature;  // empty: an unsigned append
  std::string crypto_profile = "qel-pq-v1";
  std::uint64_t bytes = 0;  // as declared by the client; 0 when absent
  std::string base_head_hash;
  std::string consistency_mode = storage::kLinearMode;
  std::uint64_t client_microtimestamp = 0;
  std::uint64_t lease_epoch = 0;
  std::string fencing_token;
  std::string replication_policy = "strict";
  bool meta_chain_link = false;
  bool legacy_meta_rollover = false;

  // Bytes received by chunk frames, kept or not: the next chunk's offset.
  std::uint64_t received = 0;
  std::uint64_t append_offset = 0;  // the block's size when the stream opened
  storage::Bytes data;
  // Most bytes an append can still add to the block; more is never kept.
  // The largest block until the stream opens, then the block's room.
  std::uint64_t max_data_bytes = UINT64_MAX;
  // Set when a chunk could not be kept (past the declared `bytes`, past
  // max_data_bytes, or over the connection's buffer budget): the data is
  // dropped at once and append_finish answers with `intake_failure` instead
  // of appending part of it.
  std::optional<IntakeFailure> intake_failure;

  // The stream's open slot and buffered bytes on the connection's budget.
  BudgetClaim budget;
  // Taken by append_finish: the append's place among the connection's
  // changes to the block, ended once the store has answered.
  std::shared_ptr<BlockChangeOrder::Turn> turn;
  // The session of an append_finish that came before the stream opened
  // (null otherwise); set and taken under the session state's mutex.
  std::shared_ptr<Request> finish_session;
};

}  // namespace qel::business
