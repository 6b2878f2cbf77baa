/*
 * Takes a write batch from its opening request to the start of its commit. For binary chunks, the
 * opening checks every entry, reserves budget and staging, and puts a stream into the connection's
 * write_batches; frames then append to the stream's items, and the finish request takes the stream
 * out and hands it to a WriteBatchCommit. The json_b64 mode goes to its own processor after the
 * shared batch id checks. The map is reached under the state's mutex, while a stream found there
 * is used after the lock is released, kept alive by its shared pointer. Faults in frames are
 * remembered in the stream, so that the finish refuses the whole batch before the relay is asked.
 */
#include "business/write_batch_handler.h"

#include <algorithm>
#include <set>
#include <utility>

#include "business/billing_fields.h"
#include "business/reply_text.h"
#include "business/request_field_checks.h"
#include "business/storage_enforcement_gate.h"
#include "business/write_batch_completion.h"
#include "business/write_batch_item_check.h"
#include "business/write_item_validation.h"
#include "protocol/chunk_frame_encoder.h"
#include "protocol/error_response.h"
#include "protocol/json_fields.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {
namespace {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::json_value_string;
using protocol::json_value_uint;
using Session = std::shared_ptr<Request>;

constexpr const char* kWriteBatch = "write_batch";
constexpr const char* kWriteBatchFinish = "write_batch_finish";
// Upper limit of the chunk_size suggested in the ready reply; a lower max_chunk_data_bytes wins.
// With a maximum of 1048576 the reply suggests 262144, with 65536 it suggests 65536.
constexpr std::uint64_t kPreferredChunkSize = 262144;

// Does no checking of its own: an absent size becomes 0 and absent strings become empty, so
// check_write_item has to accept the entry first. crypto_profile is not set here;
// start_binary_chunks adds it afterwards.
WriteBatchStream::Item read_item(const json& entry) {
  WriteBatchStream::Item item;
  item.item_id = json_value_string(entry, "request_id", "");
  item.block_id = json_value_string(entry, "block_id", "");
  item.nonce_id = json_value_string(entry, "nonce_id", "");
  item.signature = json_value_string(entry, "signature", "");
  item.auth_kind = get_auth_kind(entry);
  item.bytes = json_value_uint(entry, "bytes").value_or(0);
  item.fields = read_write_item_fields(entry);
  return item;
}

}  // namespace

// The finish timer is worked out once here, from the relay's retry settings and the quorum
// settings, and is then the same for each binary batch. services_ is filled by position and holds
// references, and every WriteBatchCommit in turn keeps a reference to services_, so this handler
// must outlive the commits it starts.
WriteBatchHandler::WriteBatchHandler(boost::asio::io_context& io_ctx, const StorageConfig& storage,
                                     const LimitsConfig& limits, const RelayConfig& relay,
                                     const SystemConfig& system,
                                     const StorageSyncConfig& storage_sync,
                                     std::string origin_node_id, relay::RelayClient& relay_client,
                                     storage::BlockStore& store,
                                     std::shared_ptr<system::StorageEnforcementState> enforcement,
                                     std::shared_ptr<StagingDirectorySet> open_staging)
    : storage_(storage),
      limits_(limits),
      system_(system),
      storage_sync_(storage_sync),
      origin_node_id_(std::move(origin_node_id)),
      enforcement_(std::move(enforcement)),
      open_staging_(std::move(open_staging)),
      services_{io_ctx,
                relay_client,
                store,
                storage_,
                storage_sync_,
                system_,
                storage.relay_batch_validate,
                WriteBatchCompletion::finish_timer_ms(relay.read_timeout_ms, relay.max_retries,
                                                      storage_sync.quorum.strict_enabled,
                                                      storage_sync.quorum.write_timeout_ms)},
      json_b64_(services_, origin_node_id_, enforcement_) {}

void WriteBatchHandler::handle_write_batch(Session session, const json& request,
                                           const std::shared_ptr<SessionState>& state) {
  const std::string batch_id = json_value_string(request, "batch_id", "");
  // A request that names no transfer mode is treated as json_b64.
  const std::string transfer = json_value_string(request, "transfer", "json_b64");
  if (batch_id.empty()) {
    return send_batch_error(session, ErrorCode::INVALID_INPUT, kWriteBatch, "",
                            reason_details(required_string_fault(request, {"batch_id"})));
  }
  bool open = false;
  {
    // The lock covers the lookup alone, so no reply is sent while the state's mutex is held.
    telemetry::MutexLock lock(state->mutex);
    open = state->write_batches.count(batch_id) != 0;
  }
  if (open) {
    return send_batch_error(session, ErrorCode::CONFLICT, kWriteBatch, batch_id,
                            reason_details("batch_id already open on this connection"));
  }
  if (transfer == "json_b64") return json_b64_.process(session, request, batch_id, *state);
  if (transfer == "binary_chunks") return start_binary_chunks(session, request, batch_id, state);
  send_batch_error(session, ErrorCode::INVALID_INPUT, kWriteBatch, batch_id,
                   reason_details("unknown transfer mode"));
}

// Nothing is visible to other requests until the stream enters write_batches near the end; a
// return before that drops the stream together with whatever it has claimed. The item count is
// tested before the loop, so an oversized array is refused without looking at its entries.
void WriteBatchHandler::start_binary_chunks(const Session& session, const json& request,
                                            const std::string& batch_id,
                                            const std::shared_ptr<SessionState>& state) {
  const auto requests = request.find("requests");
  if (requests == request.end() || !requests->is_array()) {
    return send_batch_error(session, ErrorCode::INVALID_INPUT, kWriteBatch, batch_id,
                            reason_details("missing requests array"));
  }
  if (!state->budget->items_allowed(requests->size())) {
    return send_batch_error(session, ErrorCode::BATCH_LIMIT_EXCEEDED, kWriteBatch, batch_id,
                            {{"reason", "too many items"},
                             {"max_batch_items", state->budget->limits().max_batch_items}});
  }
  // Every frame names the batch with a one-byte length.
  if (batch_id.size() > protocol::kMaxFrameStringSize) {
    return send_batch_error(session, ErrorCode::INVALID_INPUT, kWriteBatch, batch_id,
                            reason_details(kReasonBatchIdLength));
  }
  auto stream = std::make_shared<WriteBatchStream>();
  stream->batch_id = batch_id;
  stream->protocol = json_value_string(request, "protocol", "v3");
  stream->created_at = std::chrono::steady_clock::now();
  json ready_items = json::array();
  std::set<std::string> item_ids;
  for (std::size_t index = 0; index < requests->size(); ++index) {
    const json& entry = (*requests)[index];
    // An item is answered or the batch is refused naming it: none is left
    // out of the batch unsaid.
    if (auto refusal = check_write_item(entry, index, WriteBatchTransfer::binary_chunks, item_ids)) {
      return send_batch_error(session, refusal->code, kWriteBatch, batch_id, refusal->details);
    }
    WriteBatchStream::Item item = read_item(entry);
    // The gate is given the session to answer on, so a false result returns without a second
    // reply.
    if (!check_storage_enforcement(system_, enforcement_, session, kWriteBatch, item.block_id,
                                   system::EnforcementOperation::write, item.item_id,
                                   batch_id)) {
      return;
    }
    item_ids.insert(item.item_id);
    item.crypto_profile = get_crypto_profile(entry);
    ready_items.push_back(
        {{"item_id", item.item_id}, {"block_id", item.block_id}, {"bytes", item.bytes}});
    // The size before the push is the position the item is about to get: 0 for the first, 1 for
    // the second. Both this and the ready entry read the item before it is moved away.
    stream->item_index.emplace(item.item_id, stream->items.size());
    stream->items.push_back(std::move(item));
  }
  // Files and budget only once every entry passed: a refused request
  // leaves nothing behind.
  if (!provision(session, *stream, state)) return;
  {
    telemetry::MutexLock lock(state->mutex);
    // From here on frames can find the batch. Its items and staging files are complete by now, and
    // the ready reply follows the insertion, so a client that waits for the reply finds its batch
    // open.
    state->write_batches.emplace(batch_id, stream);
  }
  const std::uint64_t max_chunk = limits_.max_chunk_data_bytes;
  session->reply({{"action", "write_batch_ready"},
                                 {"status", "ok"},
                                 {"protocol", stream->protocol},
                                 {"batch_id", batch_id},
                                 {"transfer", "binary_chunks"},
                                 {"binary_chunks_preferred", limits_.binary_chunks_preferred},
                                 {"chunk_magic", "QELW"},
                                 {"chunk_size", std::min(max_chunk, kPreferredChunkSize)},
                                 {"max_chunk_data_bytes", max_chunk},
                                 {"items", std::move(ready_items)}});
}

// Claims a stream slot, then room for the declared bytes, then creates the staging files if the
// batch is staged. When it returns false it has already sent the refusal, and the caller must just
// return; the claim stays with the stream and goes when the stream does.
bool WriteBatchHandler::provision(const Session& session, WriteBatchStream& stream,
                                  const std::shared_ptr<SessionState>& state) {
  const std::string& batch_id = stream.batch_id;
  stream.claim = BudgetClaim::open(state->budget);
  if (!stream.claim.valid()) {
    send_batch_error(session, ErrorCode::BATCH_LIMIT_EXCEEDED, kWriteBatch, batch_id,
                     reason_details("too many open streams"));
    return false;
  }
  bool staged = storage_.streaming_write_fast_path;
  // Only the declared bytes are ever kept, so the declaration bounds the
  // batch's memory or disk.
  std::uint64_t declared = 0;
  // Adds up to a ceiling instead of wrapping: with the sum 10 below UINT64_MAX, an item of 100
  // bytes adds only 10. A wrapped sum could look small and be granted.
  for (const auto& item : stream.items) declared += std::min(item.bytes, UINT64_MAX - declared);
  BudgetVerdict verdict =
      staged ? stream.claim.reserve_staged(declared) : stream.claim.reserve_buffered(declared);
  // Staging room the node has not got (others' batches hold it, or the
  // volume is down to its reserve) need not refuse a batch that memory can
  // hold: it is kept in memory instead.
  if (staged && verdict == BudgetVerdict::over_node &&
      stream.claim.reserve_buffered(declared) == BudgetVerdict::granted) {
    staged = false;
    verdict = BudgetVerdict::granted;
  }
  if (verdict != BudgetVerdict::granted) {
    send_batch_error(session, budget_refusal_code(verdict), kWriteBatch, batch_id,
                     budget_refusal_details(verdict, staged ? "staged bytes" : "buffered bytes"));
    return false;
  }
  if (!staged) return true;
  std::string error;
  stream.staging = WriteBatchStaging::create(storage_.data_dir, state->session_id, error,
                                            open_staging_);
  if (!stream.staging) {
    // The detailed error goes to the log alone; the client gets a general reason.
    log_write_batch_line("write_batch: staging " + error);
    send_batch_error(session, ErrorCode::IO_ERROR, kWriteBatch, batch_id,
                     reason_details("cannot create staging dir"));
    return false;
  }
  // One file per item, numbered by the item's position in the stream. handle_chunk later writes
  // through staging_index, and the commit receives the same number.
  for (std::size_t index = 0; index < stream.items.size(); ++index) {
    if (!stream.staging->create_item_file(index)) {
      send_batch_error(session, ErrorCode::IO_ERROR, kWriteBatch, batch_id,
                       reason_details("cannot create staging file"));
      return false;
    }
    stream.items[index].staged = true;
    stream.items[index].staging_index = index;
  }
  return true;
}

// Appends one frame to its item and sends nothing when that works. Frames of an item must come in
// order and without gaps, since the only place data can go is right after what was received. An
// item once marked failed stays so: later frames may still be stored, but the finish refuses the
// batch.
void WriteBatchHandler::handle_chunk(Session session, const std::shared_ptr<SessionState>& state,
                                     const protocol::ChunkFrame& frame,
                                     const std::uint8_t* data) {
  std::shared_ptr<WriteBatchStream> stream;
  {
    telemetry::MutexLock lock(state->mutex);
    const auto found = state->write_batches.find(frame.batch_id);
    if (found != state->write_batches.end()) stream = found->second;
  }
  if (!stream) {
    return send_batch_error(session, ErrorCode::BATCH_NOT_FOUND, kWriteBatch, frame.batch_id,
                            reason_details("no write batch is open with this id"));
  }
  WriteBatchStream::Item* item = stream->find_item(frame.item_id);
  if (item == nullptr) {
    constexpr const char* kReason = "QELW frame for an item the batch does not have";
    // Only the first stray frame is kept for the finish, which it causes to fail; each stray frame
    // is still answered at once below.
    if (!stream->stray_frame) {
      stream->stray_frame = json{{"item_id", frame.item_id}, {"failed", true}, {"reason", kReason}};
    }
    return send_batch_error(session, ErrorCode::INVALID_INPUT, kWriteBatch, frame.batch_id,
                            reason_details(kReason), "", frame.item_id);
  }
  // Catches a gap, a repeat or a changed order: with 100 bytes received, a frame at offset 200 or
  // at 0 fails the item. No reply goes out here; the finish lists the item with "failed" true.
  if (frame.offset != item->received) {
    item->failed = true;
    return;
  }
  // The comparison comes first because the subtraction is unsigned and would wrap to a huge room
  // once more bytes than declared have been received.
  const std::uint64_t room = item->bytes > item->received ? item->bytes - item->received : 0;
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, frame.data_len));
  if (item->staged) {
    if (!stream->staging->write_at(item->staging_index, item->received, data, keep)) {
      item->failed = true;
      return send_batch_error(session, ErrorCode::IO_ERROR, kWriteBatch, frame.batch_id,
                              reason_details("staging write failed"), item->block_id);
    }
  } else {
    // The declared size is already on the budget: one allocation, no regrowth.
    if (item->data.empty()) item->data.reserve(item->bytes);
    item->data.insert(item->data.end(), data, data + keep);
  }
  // Counts the whole frame, not just the part kept, so that an overlong item is noticed. With 10
  // bytes declared and 8 received, a frame of 5 stores 2 and raises the count to 13; the finish
  // sees 13 against 10 and refuses.
  item->received += frame.data_len;
}

// Records a refused frame so that the finish fails, and sends no reply itself. An unknown batch is
// ignored, a known item is marked failed, and a frame for an unknown item is kept as the stray
// frame unless one is already held.
void WriteBatchHandler::fail_refused_chunk(const std::shared_ptr<SessionState>& state,
                                           const protocol::ChunkFrame& head,
                                           const std::string& reason) {
  std::shared_ptr<WriteBatchStream> stream;
  {
    telemetry::MutexLock lock(state->mutex);
    const auto found = state->write_batches.find(head.batch_id);
    if (found != state->write_batches.end()) stream = found->second;
  }
  if (!stream) return;
  if (WriteBatchStream::Item* item = stream->find_item(head.item_id)) {
    item->failed = true;
  } else if (!stream->stray_frame) {
    stream->stray_frame = json{{"item_id", head.item_id}, {"failed", true}, {"reason", reason}};
  }
}

void WriteBatchHandler::handle_write_batch_finish(Session session, const json& request,
                                                  const std::shared_ptr<SessionState>& state) {
  const std::string batch_id = json_value_string(request, "batch_id", "");
  std::shared_ptr<WriteBatchStream> stream;
  {
    telemetry::MutexLock lock(state->mutex);
    const auto found = state->write_batches.find(batch_id);
    if (found != state->write_batches.end()) {
      // Taken out and erased under one lock, so only one finish can get the stream. A second
      // finish, or a frame that comes late, is told that no such batch is open, and the id can be
      // used for a new batch while this one commits.
      stream = std::move(found->second);
      state->write_batches.erase(found);
    }
  }
  if (!stream) {
    return send_batch_error(session, ErrorCode::BATCH_NOT_FOUND, kWriteBatchFinish, batch_id,
                            reason_details("no write batch is open with this id"));
  }
  log_write_batch_line("write_batch_finish received batch_id=" + batch_id +
                       " items=" + std::to_string(stream->items.size()));
  commit_batch(std::move(session), std::move(stream), state->change_order);
}

// Checks that every item arrived whole, builds the relay's item list and the store's writes, and
// starts the commit. All refusals come before the session and the claim are moved into the
// completion; from then on only the completion may answer.
void WriteBatchHandler::commit_batch(Session session, std::shared_ptr<WriteBatchStream> stream,
                                     BlockChangeOrder& change_order) {
  // Can remove the staging files outright because no write has been handed to the store yet. It
  // uses the session by reference, so it must not be called after the session has been moved
  // below.
  auto end_early = [&](ErrorCode code, const json& details) {
    if (stream->staging) stream->staging->remove_all();
    session->refuse(code, WriteBatchCompletion::make_complete_error(
        code, stream->batch_id, stream->protocol, details));
  };
  json incomplete = json::array();
  if (stream->stray_frame) incomplete.push_back(*stream->stray_frame);
  for (const auto& item : stream->items) {
    // The flag and the count are both needed: an item with all its bytes can still have failed,
    // for example through a repeated frame. An item declared with 0 bytes passes without any
    // frame.
    if (item.failed || item.received != item.bytes) {
      incomplete.push_back({{"item_id", item.item_id},
                            {"block_id", item.block_id},
                            {"received_bytes", item.received},
                            {"expected_bytes", item.bytes},
                            {"failed", item.failed}});
    }
  }
  if (!incomplete.empty()) {
    return end_early(ErrorCode::INVALID_INPUT, {{"reason", "bytes_mismatch"},
                                                {"phase", "assemble"},
                                                {"retryable", true},
                                                {"retryable_reason", "incomplete_binary_chunks"},
                                                {"items", std::move(incomplete)}});
  }
  // Every item passed check_write_item, billing included, at the opening.
  json relay_items = json::array();
  // Runs over the items in the same order as the loop that builds the writes, so both lists line
  // up position by position.
  for (const auto& item : stream->items) {
    relay_items.push_back(make_relay_write_item(item.item_id, item.block_id, item.nonce_id,
                                                item.signature, item.fields.billing,
                                                item.auth_kind, item.crypto_profile));
  }
  std::uint64_t total_bytes = 0;
  std::vector<PendingItemWrite> writes;
  for (auto& item : stream->items) {
    total_bytes += item.bytes;
    PendingItemWrite write;
    write.item_id = item.item_id;
    write.block_id = item.block_id;
    // The body is moved, not copied, so the stream's item is empty afterwards; a staged item has
    // its body in its file instead. write.turn is left unset here, as turns are taken when the
    // WriteBatchCommit is made.
    write.data = std::move(item.data);
    write.staged = item.staged;
    write.staging_index = item.staging_index;
    write.expected_bytes = item.bytes;
    write.options = write_item_options(item.fields, origin_node_id_);
    writes.push_back(std::move(write));
  }
  log_write_batch_line("write_batch_finish: binary chunks assembled batch_id=" + stream->batch_id +
                       " items=" + std::to_string(writes.size()) +
                       " bytes=" + std::to_string(total_bytes));
  // An empty batch has to be answered here: the completion replies when its last entry arrives,
  // and with no items none would ever come. The front() call below also needs at least one relay
  // item.
  if (writes.empty()) {
    session->reply({{"action", "write_batch_complete"},
                                   {"batch_id", stream->batch_id},
                                   {"status", "ok"},
                                   {"protocol", stream->protocol},
                                   {"atomicity", "per_block"},
                                   {"results", json::array()}});
    return;
  }
  json billing_diag =
      describe_billing_wallet_ids(relay_items.front(), kBinaryChunksTexts.billing_source);
  // Made before the writes are moved into the commit, because it needs their count. The budget
  // claim passes from the stream to the completion here, and both the completion and the commit
  // share the staging directory.
  auto completion = std::make_shared<WriteBatchCompletion>(
      services_.io_ctx, std::move(session), stream->batch_id, stream->protocol,
      kBinaryChunksTexts, writes.size(), total_bytes, services_.finish_timer_ms, stream->staging,
      std::move(stream->claim));
  auto commit = std::make_shared<WriteBatchCommit>(services_, completion, std::move(writes),
                                                   stream->staging, std::move(billing_diag),
                                                   change_order);
  // Returns before the relay has answered. The local pointers end with this call, and the pending
  // callbacks keep the commit and its completion alive.
  commit->start({{"protocol", stream->protocol}, {"items", std::move(relay_items)}});
}

}  // namespace qel::business
