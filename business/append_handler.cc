#include "business/append_handler.h"

#include <algorithm>
#include <string>
#include <utility>

#include "business/append_batch_opening.h"
#include "business/append_batch_request.h"
#include "business/reply_text.h"
#include "business/storage_enforcement_gate.h"
#include "protocol/json_fields.h"
#include "storage/block_store.h"
#include "telemetry/log_line.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {

namespace {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::json_value_string;

constexpr const char* kEntries = "append_entries";
constexpr const char* kFinish = "append_finish";
constexpr const char* kBatch = "append_batch";
constexpr const char* kBatchFinish = "append_batch_finish";

constexpr const char* kReasonOpenStreams = "max_open_streams_per_connection reached";
constexpr const char* kReasonDeclaredBytes = "bytes received differ from the bytes declared";

// Which buffered-bytes limit refused, by its setting's name.
const char* buffered_bytes_reason(BudgetVerdict verdict) {
  return verdict == BudgetVerdict::over_node ? "max_buffered_bytes_total exceeded"
                                             : "max_buffered_bytes_per_connection exceeded";
}

// Drops what the stream buffered or reserved and remembers why:
// append_finish answers with it instead of appending part of the data.
void fail_stream_intake(AppendStream& stream, ErrorCode code, std::string reason,
                        json details = nullptr) {
  stream.intake_failure = IntakeFailure{code, std::move(reason), std::move(details)};
  stream.budget.release_buffered(stream.budget.buffered_bytes());
  stream.data = {};
}

void fail_batch_intake(AppendBatchStream& batch, ErrorCode code, std::string reason,
                       json details = nullptr) {
  batch.intake_failure = IntakeFailure{code, std::move(reason), std::move(details)};
  batch.budget.release_buffered(batch.budget.buffered_bytes());
  batch.buffered_bytes = 0;
  batch.records.clear();
}

std::string offset_mismatch_reason(std::uint64_t expected, std::uint64_t received) {
  return "chunk at offset " + std::to_string(received) + " where the bytes received end at " +
         std::to_string(expected);
}

// The finish's error details: the failure's reason and members, then `more`.
json intake_failure_details(const IntakeFailure& failure, json more) {
  more["reason"] = failure.reason;
  if (failure.details.is_object()) more.update(failure.details);
  return more;
}

// The first record, by id, whose bytes differ from a non-zero declared
// record_len; null when every record matches.
const AppendBatchStream::Record* short_record(const AppendBatchStream& batch) {
  const AppendBatchStream::Record* found = nullptr;
  for (const auto& [record_id, record] : batch.records) {
    if (record.record_len == 0 || record.data.size() == record.record_len) continue;
    if (found == nullptr || record_id < found->record_id) found = &record;
  }
  return found;
}

}  // namespace

AppendHandler::AppendHandler(boost::asio::io_context& io_ctx, const StorageConfig& storage,
                             const LimitsConfig& limits, const HeartbeatConfig& heartbeat,
                             const WalletConfig& wallet, const SystemConfig& system_config,
                             const StorageSyncConfig& storage_sync,
                             relay::RelayClient& relay_client, storage::BlockStore& store,
                             telemetry::MetricsCollector* metrics,
                             telemetry::RequestLogger* request_logger,
                             std::shared_ptr<system::StorageEnforcementState> enforcement)
    : settings_{storage, limits, heartbeat, wallet, system_config, storage_sync},
      services_{io_ctx,  settings_,      relay_client,          store,
                metrics, request_logger, std::move(enforcement)},
      stream_commit_(services_),
      batch_commit_(services_) {}

ChunkSettings AppendHandler::chunk_settings() const {
  return {settings_.storage.max_block_bytes, settings_.limits.max_chunk_data_bytes,
          settings_.limits.binary_chunks_preferred};
}

void AppendHandler::handle_append_entries(Session session, const json& request,
                                          const State& state) {
  const AppendEntriesRequest r = read_append_entries(request);
  if (auto refusal = check_append_entries(r)) {
    return send_append_error(session, refusal->code, kEntries, r.block_id,
                             refusal->with_batch_id ? r.batch_id : "", refusal->details);
  }
  if (!check_storage_enforcement(settings_.system, services_.enforcement, session, kEntries, r.block_id,
                                 system::EnforcementOperation::append, "", r.batch_id)) {
    return;
  }
  // Reserved now, not when the block's state arrives, so that a second
  // append_entries for the block is refused instead of replacing this one.
  auto stream = std::make_shared<AppendStream>();
  stream->block_id = r.block_id;
  stream->created_at = std::chrono::steady_clock::now();
  stream->budget = BudgetClaim::open(state->budget);
  bool taken = false;
  {
    telemetry::MutexLock lock(state->mutex);
    taken = state->append_streams.count(r.block_id) != 0;
    if (!taken && stream->budget.valid()) state->append_streams.emplace(r.block_id, stream);
  }
  if (taken) return send_append_error(session, ErrorCode::CONFLICT, kEntries, r.block_id, r.batch_id);
  if (!stream->budget.valid()) {
    return send_append_error(session, ErrorCode::BATCH_LIMIT_EXCEEDED, kEntries, r.block_id,
                             r.batch_id, reason_details(kReasonOpenStreams));
  }
  // The block's size and head are read after every change the connection
  // sent to it before, so the append's offset counts them.
  // Weak: the connection's map owns the reservation, so a finished or
  // pruned stream is never kept alive (budget slot and all) by this lookup.
  state->change_order.take(r.block_id)->run(
      kEntries,
      [this, session, state, reserved = std::weak_ptr<AppendStream>(stream),
       r](BlockChangeOrder::Turn& turn) {
        services_.store.get_block_info(
            r.block_id,
            turn.ending([this, session, state, reserved, r](storage::BlockInfo info) {
              on_block_info(session, state, reserved, r, info);
            }));
      },
      [session, state, reserved = std::weak_ptr<AppendStream>(stream), r] {
        if (std::shared_ptr<AppendStream> stream = reserved.lock()) {
          release_reservation(state, stream);
        }
        send_append_error(session, ErrorCode::INTERNAL_ERROR, kEntries, r.block_id, r.batch_id);
      });
}

void AppendHandler::on_block_info(const Session& session, const State& state,
                                  const std::weak_ptr<AppendStream>& reserved,
                                  const AppendEntriesRequest& r, const storage::BlockInfo& info) {
  std::shared_ptr<AppendStream> stream = reserved.lock();
  if (!stream) {
    // Pruned while the block's state was read.
    return send_append_error(session, ErrorCode::STREAM_NOT_FOUND, kEntries, r.block_id,
                             r.batch_id);
  }
  if (auto refusal = check_append_opening(r, info, settings_.storage.max_block_bytes)) {
    release_reservation(state, stream);
    // Not open, so no chunk or finish touches it: its slot goes back now.
    stream->budget.reset();
    stream.reset();
    return send_append_error(session, refusal->code, kEntries, r.block_id, r.batch_id,
                             refusal->details);
  }
  const std::uint64_t current = info.exists ? info.size_bytes : 0;
  const std::uint64_t max_data_bytes = append_room(
      append_size_limit(settings_.storage.max_block_bytes, r.legacy_meta_rollover), current);
  // A declared size is reserved whole before the stream opens, so a stream
  // the node cannot hold is refused now instead of dropped half-received.
  // Not open yet: no chunk touches the claim.
  const BudgetVerdict verdict = stream->budget.reserve_buffered(std::min(r.bytes, max_data_bytes));
  if (verdict != BudgetVerdict::granted) {
    release_reservation(state, stream);
    stream->budget.reset();
    stream.reset();
    return send_append_error(session, budget_refusal_code(verdict), kEntries, r.block_id,
                             r.batch_id, reason_details(buffered_bytes_reason(verdict)));
  }
  json ready;  // stays null unless the stream opened
  {
    // Filled under the mutex: chunk frames test `open` under it.
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_streams.find(r.block_id);
    if (it != state->append_streams.end() && it->second == stream) {
      AppendStream& s = *stream;
      s.batch_id = r.batch_id;
      s.nonce_id = r.nonce_id;
      s.protocol = r.protocol;
      s.auth_kind = r.auth_kind;
      s.signature = r.signature;
      s.bytes = r.bytes;
      s.base_head_hash = r.base_head_hash.empty() ? info.head_hash : r.base_head_hash;
      s.consistency_mode = r.consistency_mode;
      s.client_microtimestamp = r.client_microtimestamp;
      s.lease_epoch = r.lease_epoch;
      s.fencing_token = r.fencing_token;
      s.replication_policy = r.replication_policy;
      s.meta_chain_link = r.meta_chain_link;
      s.legacy_meta_rollover = r.legacy_meta_rollover;
      s.append_offset = current;
      s.max_data_bytes = max_data_bytes;
      s.created_at = std::chrono::steady_clock::now();
      s.open = true;
      ready = make_append_ready_reply(s, info, chunk_settings());
    }
  }
  // From the reply on the stream belongs to the connection's strand alone.
  stream.reset();
  if (ready.is_null()) {
    return send_append_error(session, ErrorCode::STREAM_NOT_FOUND, kEntries, r.block_id,
                             r.batch_id);
  }
  session->send_text(reply_text(ready));
}

void AppendHandler::release_reservation(const State& state,
                                        const std::shared_ptr<AppendStream>& stream) {
  telemetry::MutexLock lock(state->mutex);
  auto it = state->append_streams.find(stream->block_id);
  if (it != state->append_streams.end() && it->second == stream) state->append_streams.erase(it);
}

void AppendHandler::handle_append_chunk(Session session, const State& state,
                                        const protocol::ChunkFrame& frame,
                                        const std::uint8_t* data) {
  std::shared_ptr<AppendStream> stream;
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_streams.find(frame.block_id);
    if (it != state->append_streams.end()) {
      if (!it->second->open) {
        // Reserved, not open: its bytes would be lost, so its finish fails.
        if (!it->second->intake_failure) {
          it->second->intake_failure = IntakeFailure{ErrorCode::INVALID_PAYLOAD,
                                                     "chunk frame before append_ready",
                                                     {{"received_offset", frame.offset}}};
        }
        return;
      }
      stream = it->second;
    }
  }
  if (!stream) {
    return send_append_error(session, ErrorCode::STREAM_NOT_FOUND, kEntries, frame.block_id, "",
                             reason_details("no append stream is open for this block"));
  }
  // A frame that is not where the bytes end would leave a hole or a
  // doubled range: the stream fails and its finish appends nothing.
  if (frame.offset != stream->received) {
    if (stream->intake_failure) return;
    return fail_stream_intake(*stream, ErrorCode::INVALID_PAYLOAD,
                              offset_mismatch_reason(stream->received, frame.offset),
                              {{"expected_offset", stream->received},
                               {"received_offset", frame.offset}});
  }
  stream->received += frame.data_len;
  if (stream->intake_failure) return;
  if (frame.data_len > stream->max_data_bytes - stream->data.size()) {
    return fail_stream_intake(*stream, ErrorCode::NO_SPACE,
                              "append exceeds the block size limit");
  }
  const BudgetVerdict verdict = stream->budget.cover_buffered(stream->data.size() + frame.data_len);
  if (verdict != BudgetVerdict::granted) {
    return fail_stream_intake(*stream, budget_refusal_code(verdict),
                              buffered_bytes_reason(verdict));
  }
  // What was declared is reserved already: one allocation, no regrowth.
  if (stream->data.empty()) stream->data.reserve(stream->budget.buffered_bytes());
  stream->data.insert(stream->data.end(), data, data + frame.data_len);
}

void AppendHandler::handle_append_finish(Session session, const json& request,
                                         const State& state) {
  const std::string block_id = json_value_string(request, "block_id", "");
  const std::string batch_id = json_value_string(request, "batch_id", "");
  std::shared_ptr<AppendStream> stream;
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_streams.find(block_id);
    if (it != state->append_streams.end() && it->second->open) {
      stream = std::move(it->second);
      state->append_streams.erase(it);
    }
  }
  if (!stream) {
    return send_append_error(session, ErrorCode::STREAM_NOT_FOUND, kFinish, block_id, batch_id);
  }
  if (stream->intake_failure) {
    return send_append_error(
        session, stream->intake_failure->code, kFinish, stream->block_id, stream->batch_id,
        intake_failure_details(*stream->intake_failure, {{"received_bytes", stream->received}}));
  }
  // A meta-chain link's length is pinned by its shape; an undeclared count
  // (0) promises nothing.
  if (!stream->meta_chain_link && stream->bytes != 0 && stream->received != stream->bytes) {
    return send_append_error(
        session, ErrorCode::INVALID_PAYLOAD, kFinish, stream->block_id, stream->batch_id,
        {{"reason", kReasonDeclaredBytes},
         {"declared_bytes", stream->bytes},
         {"received_bytes", stream->received}});
  }
  // In the order sent among the connection's changes to the block.
  stream->turn = state->change_order.take(stream->block_id);
  stream_commit_.commit_append(std::move(session), std::move(stream));
}

void AppendHandler::handle_append_batch(Session session, const json& request,
                                        const State& state) {
  const AppendBatchHeader header = read_append_batch_header(request);
  if (header.batch_id.empty() || header.nonce_id.empty()) {
    return send_append_error(session, ErrorCode::INVALID_INPUT, kBatch, "", "");
  }
  bool open_already = false;
  {
    telemetry::MutexLock lock(state->mutex);
    open_already = state->append_batches.count(header.batch_id) != 0;
  }
  if (open_already) {
    return send_append_error(session, ErrorCode::CONFLICT, kBatch, "", header.batch_id);
  }
  AppendBatchBlocks read = read_append_batch_blocks(
      request, header.total_bytes, settings_.limits.max_append_batch_bytes,
      [&](const std::string& block_id) {
        return check_storage_enforcement(settings_.system, services_.enforcement, session, kBatch,
                                         block_id, system::EnforcementOperation::append, "", header.batch_id);
      });
  if (read.gate_refused) return;
  if (read.refusal) {
    return send_append_error(session, read.refusal->code, kBatch, read.refused_block_id,
                             header.batch_id, read.refusal->details);
  }
  if (!state->budget->items_allowed(read.blocks.size())) {
    return send_append_error(session, ErrorCode::BATCH_LIMIT_EXCEEDED, kBatch, "",
                             header.batch_id,
                             {{"reason", "max_batch_items exceeded"},
                              {"max_batch_items", state->budget->limits().max_batch_items}});
  }
  auto batch = std::make_shared<AppendBatchStream>();
  batch->created_at = std::chrono::steady_clock::now();
  batch->batch_id = header.batch_id;
  batch->nonce_id = header.nonce_id;
  batch->protocol = header.protocol;
  batch->blocks = std::move(read.blocks);
  batch->total_bytes = header.total_bytes;
  batch->records_count = header.records_count;
  batch->max_buffered_bytes = settings_.limits.max_append_batch_bytes;
  batch->budget = BudgetClaim::open(state->budget);
  if (!batch->budget.valid()) {
    return send_append_error(session, ErrorCode::BATCH_LIMIT_EXCEEDED, kBatch, "",
                             header.batch_id, reason_details(kReasonOpenStreams));
  }
  // The declared total is reserved before the batch opens; records past it
  // take more as they arrive.
  const BudgetVerdict verdict = batch->budget.reserve_buffered(
      std::min(header.total_bytes, settings_.limits.max_append_batch_bytes));
  if (verdict != BudgetVerdict::granted) {
    return send_append_error(session, budget_refusal_code(verdict), kBatch, "", header.batch_id,
                             reason_details(buffered_bytes_reason(verdict)));
  }
  {
    telemetry::MutexLock lock(state->mutex);
    state->append_batches[header.batch_id] = batch;
  }
  auto opening = std::make_shared<AppendBatchOpening>(std::move(session), state, std::move(batch),
                                                      chunk_settings());
  opening->start(services_.store);
}

void AppendHandler::handle_record_chunk(Session session, const State& state,
                                        const protocol::ChunkFrame& frame,
                                        const std::uint8_t* data) {
  std::shared_ptr<AppendBatchStream> batch;
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_batches.find(frame.batch_id);
    if (it != state->append_batches.end()) batch = it->second;
  }
  if (!batch) {
    stray_record_chunk_lines_.write("ws_session[" + session->id() +
                                    "]: QELR chunk for unknown batch " + frame.batch_id);
    return send_append_error(session, ErrorCode::BATCH_NOT_FOUND, kBatch, "", frame.batch_id,
                             reason_details("no append batch is open with this id"));
  }
  if (batch->intake_failure) return;
  auto it = batch->records.find(frame.record_id);
  if (it == batch->records.end()) {
    if (batch->records.size() >= state->budget->limits().max_batch_items) {
      return fail_batch_intake(*batch, ErrorCode::BATCH_LIMIT_EXCEEDED,
                               "max_batch_items exceeded");
    }
    it = batch->records.emplace(frame.record_id, AppendBatchStream::Record{}).first;
  }
  AppendBatchStream::Record& record = it->second;
  record.record_id = frame.record_id;
  record.record_len = frame.record_len;
  if (frame.offset != record.data.size()) {
    return fail_batch_intake(*batch, ErrorCode::INVALID_PAYLOAD,
                             offset_mismatch_reason(record.data.size(), frame.offset),
                             {{"record_id", frame.record_id},
                              {"expected_offset", record.data.size()},
                              {"received_offset", frame.offset}});
  }
  if (frame.data_len > batch->max_buffered_bytes - batch->buffered_bytes) {
    return fail_batch_intake(*batch, ErrorCode::PAYLOAD_TOO_LARGE,
                             "records exceed max_append_batch_bytes");
  }
  const BudgetVerdict verdict = batch->budget.cover_buffered(batch->buffered_bytes + frame.data_len);
  if (verdict != BudgetVerdict::granted) {
    return fail_batch_intake(*batch, budget_refusal_code(verdict),
                             buffered_bytes_reason(verdict));
  }
  batch->buffered_bytes += frame.data_len;
  // A record's declared length, within what the batch holds on the budget,
  // is allocated once instead of regrown chunk by chunk.
  if (record.data.empty()) {
    const std::uint64_t room =
        batch->budget.buffered_bytes() - (batch->buffered_bytes - frame.data_len);
    record.data.reserve(std::max<std::uint64_t>(
        frame.data_len, std::min<std::uint64_t>(frame.record_len, room)));
  }
  record.data.insert(record.data.end(), data, data + frame.data_len);
}

void AppendHandler::handle_append_batch_finish(Session session, const json& request,
                                               const State& state) {
  const std::string batch_id = json_value_string(request, "batch_id", "");
  std::shared_ptr<AppendBatchStream> batch;
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_batches.find(batch_id);
    if (it != state->append_batches.end()) batch = it->second;
  }
  if (!batch) {
    return send_append_error(session, ErrorCode::BATCH_NOT_FOUND, kBatchFinish, "", batch_id);
  }
  if (!batch->ready.load(std::memory_order_acquire)) {
    telemetry::write_stderr_line("append_batch_finish[" + batch_id +
                                 "]: batch not ready yet, rejecting");
    return send_append_error(session, ErrorCode::CONFLICT, kBatchFinish, "", batch_id,
                             reason_details("batch not ready yet; wait for append_batch_ready"));
  }
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_batches.find(batch_id);
    if (it != state->append_batches.end() && it->second == batch) state->append_batches.erase(it);
  }
  if (batch->intake_failure) {
    return send_append_error(session, batch->intake_failure->code, kBatchFinish, "", batch_id,
                             intake_failure_details(*batch->intake_failure, json::object()));
  }
  // Nothing received at all is the commit's own refusal ("no binary data").
  if (batch->buffered_bytes != 0) {
    if (batch->total_bytes != 0 && batch->buffered_bytes != batch->total_bytes) {
      return send_append_error(
          session, ErrorCode::INVALID_PAYLOAD, kBatchFinish, "", batch_id,
          {{"reason", kReasonDeclaredBytes},
           {"declared_bytes", batch->total_bytes},
           {"received_bytes", batch->buffered_bytes}});
    }
    if (const AppendBatchStream::Record* record = short_record(*batch)) {
      return send_append_error(session, ErrorCode::INVALID_PAYLOAD, kBatchFinish, "", batch_id,
                               {{"reason", kReasonDeclaredBytes},
                                {"record_id", record->record_id},
                                {"declared_bytes", record->record_len},
                                {"received_bytes", record->data.size()}});
    }
  }
  // In the order sent among the connection's changes to each block.
  for (const AppendBatchStream::BlockState& block : batch->blocks) {
    if (!batch->turns.count(block.block_id)) {
      batch->turns.emplace(block.block_id, state->change_order.take(block.block_id));
    }
  }
  batch_commit_.commit_append_batch(std::move(session), std::move(batch));
}

}  // namespace qel::business
