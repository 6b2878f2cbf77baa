#include "business/append_handler.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "business/append_batch_opening.h"
#include "business/append_batch_request.h"
#include "business/reply_text.h"
#include "business/request_field_checks.h"
#include "business/storage_enforcement_gate.h"
#include "protocol/chunk_frame_encoder.h"
#include "protocol/json_fields.h"
#include "storage/block_store.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {

namespace {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::json_value_string;

constexpr const char* kEntries = kAppendEntriesAction;
constexpr const char* kFinish = kAppendFinishAction;
constexpr const char* kBatch = kAppendBatchAction;
constexpr const char* kBatchFinish = kAppendBatchFinishAction;

constexpr const char* kReasonOpenStreams = "max_open_streams_per_connection reached";
constexpr const char* kReasonDeclaredBytes = "bytes received differ from the bytes declared";
constexpr const char* kReasonBlockSizeLimit = "append exceeds the block size limit";
constexpr const char* kReasonPastDeclaredBytes = "chunk goes past the bytes declared";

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

// One "QELA" frame into `stream`: kept when it starts where the bytes
// received end and the block, the stream and the budget have room for it;
// otherwise the stream fails (its finish answers why) and keeps nothing.
void take_append_chunk(AppendStream& stream, const protocol::ChunkFrame& frame,
                       const std::uint8_t* data) {
  // A frame that is not where the bytes end would leave a hole or a
  // doubled range: the stream fails and its finish appends nothing.
  if (frame.offset != stream.received) {
    if (stream.intake_failure) return;
    return fail_stream_intake(stream, ErrorCode::INVALID_PAYLOAD,
                              offset_mismatch_reason(stream.received, frame.offset),
                              {{"expected_offset", stream.received},
                               {"received_offset", frame.offset}});
  }
  stream.received += frame.data_len;
  if (stream.intake_failure) return;
  // Bytes past the declared count can never be appended: failing now keeps
  // a client from parking them in the node until its finish.
  // A meta-chain link's length is pinned by its shape, not its count.
  if (!stream.meta_chain_link && stream.bytes != 0 && stream.received > stream.bytes) {
    return fail_stream_intake(stream, ErrorCode::INVALID_PAYLOAD, kReasonPastDeclaredBytes,
                              {{"declared_bytes", stream.bytes}});
  }
  if (frame.data_len > stream.max_data_bytes - stream.data.size()) {
    return fail_stream_intake(stream, ErrorCode::NO_SPACE, kReasonBlockSizeLimit,
                              {{"max_append_bytes", stream.max_data_bytes}});
  }
  const BudgetVerdict verdict = stream.budget.cover_buffered(stream.data.size() + frame.data_len);
  if (verdict != BudgetVerdict::granted) {
    return fail_stream_intake(stream, budget_refusal_code(verdict),
                              buffered_bytes_reason(verdict));
  }
  // What was declared is reserved already: one allocation, no regrowth.
  if (stream.data.empty()) stream.data.reserve(stream.budget.buffered_bytes());
  stream.data.insert(stream.data.end(), data, data + frame.data_len);
}

// Whether append_finish names the stream's batch: a "batch_id" that is
// present must be the one append_entries gave.
bool names_stream_batch(const json& request, const std::string& batch_id) {
  const auto field = request.find("batch_id");
  return field == request.end() || (field->is_string() && field->get_ref<const std::string&>() == batch_id);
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
                             std::shared_ptr<system::StorageEnforcementState> enforcement)
    : settings_{storage, limits, heartbeat, wallet, system_config, storage_sync},
      services_{io_ctx, settings_, relay_client, store, metrics, std::move(enforcement)},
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
    return send_append_error(session, refusal->code, kEntries, r.block_id, r.batch_id,
                             refusal->details);
  }
  if (!check_storage_enforcement(settings_.system, services_.enforcement, session, kEntries, r.block_id,
                                 system::EnforcementOperation::append, "", r.batch_id)) {
    return;
  }
  // Reserved now, not when the block's state arrives, so that a second
  // append_entries for the block is refused instead of replacing this one,
  // and chunks and a finish sent without waiting for append_ready find it.
  auto stream = std::make_shared<AppendStream>();
  stream->block_id = r.block_id;
  stream->batch_id = r.batch_id;
  // Chunks sent before append_ready are held to the declared count and the
  // largest block at once; the block's own room is known at opening.
  stream->bytes = r.bytes;
  stream->meta_chain_link = r.meta_chain_link;
  stream->max_data_bytes =
      append_size_limit(settings_.storage.max_block_bytes, r.legacy_meta_rollover);
  stream->created_at = std::chrono::steady_clock::now();
  stream->budget = BudgetClaim::open(state->budget);
  std::optional<std::string> open_batch_id;
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_streams.find(r.block_id);
    if (it != state->append_streams.end()) {
      open_batch_id = it->second->batch_id;
    } else if (stream->budget.valid()) {
      state->append_streams.emplace(r.block_id, stream);
    }
  }
  if (open_batch_id) {
    // One append per block and connection: the open one is finished first.
    return send_append_error(
        session, ErrorCode::CONFLICT, kEntries, r.block_id, r.batch_id,
        {{"reason", "an append is already open for this block on this connection"},
         {"open_batch_id", *open_batch_id}});
  }
  if (!stream->budget.valid()) {
    return send_append_error(session, ErrorCode::BATCH_LIMIT_EXCEEDED, kEntries, r.block_id,
                             r.batch_id, reason_details(kReasonOpenStreams));
  }
  // The block's size and head are read after every change the connection
  // sent to it before, so the append's offset counts them. The lookup holds
  // the stream until the store answers (a finish that came first leaves it
  // to the lookup alone) and hands it on, so that it keeps no stream alive
  // (budget slot and all) once the client hears of it.
  state->change_order.take(r.block_id)->run(
      kEntries,
      [this, session, state, stream, r](BlockChangeOrder::Turn& turn) {
        services_.store.get_block_info(
            r.block_id,
            turn.ending([this, session, state, stream, r](storage::BlockInfo info) mutable {
              on_block_info(session, state, std::move(stream), r, info);
            }));
      },
      [session, state, stream, r] {
        refuse_opening(session, state, stream, r, ErrorCode::INTERNAL_ERROR, nullptr);
      });
}

void AppendHandler::on_block_info(const Session& session, const State& state,
                                  std::shared_ptr<AppendStream> stream,
                                  const AppendEntriesRequest& r, const storage::BlockInfo& info) {
  if (auto refusal = check_append_opening(r, info, settings_.storage.max_block_bytes)) {
    return refuse_opening(session, state, stream, r, refusal->code, refusal->details);
  }
  const std::uint64_t current = info.exists ? info.size_bytes : 0;
  const std::uint64_t max_data_bytes = append_room(
      append_size_limit(settings_.storage.max_block_bytes, r.legacy_meta_rollover), current);
  bool wanted = false;
  BudgetVerdict verdict = BudgetVerdict::granted;
  json ready;
  Session finish;
  {
    // Filled under the mutex: chunk frames and append_finish test `open`
    // and `finish_session` under it.
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_streams.find(r.block_id);
    wanted = (it != state->append_streams.end() && it->second == stream) ||
             stream->finish_session != nullptr;
    if (wanted) {
      // A declared size is held whole before the stream opens, so a stream
      // the node cannot hold is refused now instead of dropped
      // half-received; chunks kept before now hold their bytes already.
      verdict = stream->budget.cover_buffered(std::min(r.bytes, max_data_bytes));
    }
    if (wanted && verdict == BudgetVerdict::granted) {
      AppendStream& s = *stream;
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
      if (s.data.size() > max_data_bytes && !s.intake_failure) {
        fail_stream_intake(s, ErrorCode::NO_SPACE, kReasonBlockSizeLimit);
      }
      s.created_at = std::chrono::steady_clock::now();
      s.open = true;
      ready = make_append_ready_reply(s, info, chunk_settings());
      finish = std::move(s.finish_session);
    }
  }
  if (!wanted) {
    // Pruned while the block's state was read.
    return send_append_error(session, ErrorCode::STREAM_NOT_FOUND, kEntries, r.block_id,
                             r.batch_id);
  }
  if (verdict != BudgetVerdict::granted) {
    return refuse_opening(session, state, stream, r, budget_refusal_code(verdict),
                          reason_details(buffered_bytes_reason(verdict)));
  }
  // From the reply on the stream belongs to the connection's strand alone,
  // or, when its finish came first, to this finish.
  if (!finish) stream.reset();
  session->reply(ready);
  if (finish) finish_stream(std::move(finish), std::move(stream));
}

void AppendHandler::refuse_opening(const Session& session, const State& state,
                                   const std::shared_ptr<AppendStream>& stream,
                                   const AppendEntriesRequest& r, ErrorCode code,
                                   const json& details) {
  Session finish;
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_streams.find(stream->block_id);
    if (it != state->append_streams.end() && it->second == stream) state->append_streams.erase(it);
    finish = std::move(stream->finish_session);
  }
  // Out of the map: no chunk touches it any more. The chunks it kept go with
  // it, and its slot goes back now.
  stream->data = {};
  stream->budget.reset();
  send_append_error(session, code, kEntries, r.block_id, r.batch_id, details);
  if (finish) {
    send_append_error(finish, ErrorCode::STREAM_NOT_FOUND, kFinish, r.block_id, r.batch_id,
                      reason_details("append_entries was refused"));
  }
}

void AppendHandler::handle_append_chunk(Session session, const State& state,
                                        const protocol::ChunkFrame& frame,
                                        const std::uint8_t* data) {
  std::shared_ptr<AppendStream> stream;
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_streams.find(frame.block_id);
    if (it != state->append_streams.end()) {
      // Before append_ready the block-info step may be filling the stream:
      // the chunk is kept under the mutex it fills the stream under.
      if (!it->second->open) return take_append_chunk(*it->second, frame, data);
      stream = it->second;
    }
  }
  if (!stream) {
    return send_append_error(session, ErrorCode::STREAM_NOT_FOUND, kEntries, frame.block_id, "",
                             reason_details("no append stream is open for this block"));
  }
  take_append_chunk(*stream, frame, data);
}

void AppendHandler::fail_refused_append_chunk(const State& state, const protocol::ChunkFrame& head,
                                              const std::string& reason) {
  telemetry::MutexLock lock(state->mutex);
  auto it = state->append_streams.find(head.block_id);
  if (it == state->append_streams.end() || it->second->intake_failure) return;
  fail_stream_intake(*it->second, ErrorCode::INVALID_PAYLOAD, "malformed QELA frame: " + reason);
}

void AppendHandler::handle_append_finish(Session session, const json& request,
                                         const State& state) {
  const std::string block_id = json_value_string(request, "block_id", "");
  const std::string batch_id = json_value_string(request, "batch_id", "");
  // The append's place among the connection's changes to the block is where
  // its finish arrived; dropped (ended) at once when nothing is finished.
  std::shared_ptr<BlockChangeOrder::Turn> turn = state->change_order.take(block_id);
  std::shared_ptr<AppendStream> stream;
  bool other_batch = false;
  bool waits_for_opening = false;
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_streams.find(block_id);
    if (it != state->append_streams.end()) {
      other_batch = !names_stream_batch(request, it->second->batch_id);
      if (!other_batch) {
        stream = std::move(it->second);
        state->append_streams.erase(it);
        stream->turn = std::move(turn);
        // Sent without waiting for append_ready: the opening finishes it.
        waits_for_opening = !stream->open;
        if (waits_for_opening) stream->finish_session = session;
      }
    }
  }
  if (other_batch) {
    return send_append_error(
        session, ErrorCode::STREAM_NOT_FOUND, kFinish, block_id, batch_id,
        reason_details("the append open for this block has another batch_id"));
  }
  if (!stream) {
    return send_append_error(session, ErrorCode::STREAM_NOT_FOUND, kFinish, block_id, batch_id);
  }
  if (waits_for_opening) return;
  finish_stream(std::move(session), std::move(stream));
}

void AppendHandler::finish_stream(Session session, std::shared_ptr<AppendStream> stream) {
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
  stream_commit_.commit_append(std::move(session), std::move(stream));
}

void AppendHandler::handle_append_batch(Session session, const json& request,
                                        const State& state) {
  const AppendBatchHeader header = read_append_batch_header(request);
  if (header.batch_id.empty() || header.nonce_id.empty()) {
    return send_append_error(session, ErrorCode::INVALID_INPUT, kBatch, "", header.batch_id,
                             reason_details(required_string_fault(request, {"batch_id", "nonce_id"})));
  }
  // Every record frame names the batch with a one-byte length.
  if (header.batch_id.size() > protocol::kMaxFrameStringSize) {
    return send_append_error(session, ErrorCode::INVALID_INPUT, kBatch, "", header.batch_id,
                             reason_details(kReasonBatchIdLength));
  }
  bool open_already = false;
  {
    telemetry::MutexLock lock(state->mutex);
    open_already = state->append_batches.count(header.batch_id) != 0;
  }
  if (open_already) {
    return send_append_error(session, ErrorCode::CONFLICT, kBatch, "", header.batch_id,
                             reason_details("batch_id already open on this connection"));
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
  auto opening = std::make_shared<AppendBatchOpening>(
      std::move(session), state, std::move(batch), chunk_settings(),
      [this](Session finish, std::shared_ptr<AppendBatchStream> ready) {
        finish_batch(std::move(finish), std::move(ready));
      });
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
  if (batch->total_bytes != 0 && frame.data_len > batch->total_bytes - batch->buffered_bytes) {
    return fail_batch_intake(*batch, ErrorCode::INVALID_PAYLOAD, kReasonPastDeclaredBytes,
                             {{"record_id", frame.record_id},
                              {"declared_bytes", batch->total_bytes}});
  }
  // No block takes a record longer than the largest block (with the
  // meta-chain reserve a block may use).
  const std::uint64_t max_record_bytes =
      append_size_limit(settings_.storage.max_block_bytes, true);
  if (frame.data_len > max_record_bytes - std::min<std::uint64_t>(record.data.size(), max_record_bytes)) {
    return fail_batch_intake(*batch, ErrorCode::NO_SPACE, kReasonBlockSizeLimit,
                             {{"record_id", frame.record_id},
                              {"max_append_bytes", max_record_bytes}});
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

void AppendHandler::fail_refused_record_chunk(const State& state, const protocol::ChunkFrame& head,
                                              const std::string& reason) {
  telemetry::MutexLock lock(state->mutex);
  auto it = state->append_batches.find(head.batch_id);
  if (it == state->append_batches.end() || it->second->intake_failure) return;
  json details = json::object();
  if (!head.record_id.empty()) details["record_id"] = head.record_id;
  fail_batch_intake(*it->second, ErrorCode::INVALID_PAYLOAD, "malformed QELR frame: " + reason,
                    std::move(details));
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
  // The batch's place among the connection's changes to each block is where
  // its finish arrived. Block ids are fixed at opening.
  BlockTurns turns;
  for (const AppendBatchStream::BlockState& block : batch->blocks) {
    if (!turns.count(block.block_id)) {
      turns.emplace(block.block_id, state->change_order.take(block.block_id));
    }
  }
  bool held = false;
  bool waits_for_opening = false;
  {
    telemetry::MutexLock lock(state->mutex);
    auto it = state->append_batches.find(batch_id);
    held = it != state->append_batches.end() && it->second == batch;
    if (held) {
      state->append_batches.erase(it);
      batch->turns = std::move(turns);
      // Sent without waiting for append_batch_ready: the opening's last
      // completion finishes it.
      waits_for_opening = !batch->ready.load(std::memory_order_acquire);
      if (waits_for_opening) batch->finish_session = session;
    }
  }
  if (!held) {
    // The opening failed meanwhile and answered append_batch.
    return send_append_error(session, ErrorCode::BATCH_NOT_FOUND, kBatchFinish, "", batch_id);
  }
  if (waits_for_opening) return;
  finish_batch(std::move(session), std::move(batch));
}

void AppendHandler::finish_batch(Session session, std::shared_ptr<AppendBatchStream> batch) {
  const std::string& batch_id = batch->batch_id;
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
  batch_commit_.commit_append_batch(std::move(session), std::move(batch));
}

}  // namespace qel::business
