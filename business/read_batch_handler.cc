/*
 * Serves batches of block reads: one request is checked, its nonce verified through the relay, and
 * the blocks are then sent one after another as chunk frames under an acknowledgement window.
 * Control runs from handle_read_batch through on_nonce_verified to stream_item, which opens an
 * item from a store read, a range-read stream or a body read ahead. process_queue_impl then pumps
 * frames until it must wait, and acknowledgements start it again. The shared ReadBatchStream is
 * changed under its mutex; store calls and retirement wanted by a locked step travel in a FollowUp
 * and are made once the mutex is free.
 */
#include "business/read_batch_handler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "business/read_batch_messages.h"
#include "business/read_batch_window.h"
#include "business/reply_text.h"
#include "business/room_wait.h"
#include "business/request_field_checks.h"
#include "business/storage_enforcement_gate.h"
#include "protocol/chunk_frame_encoder.h"
#include "protocol/error_response.h"
#include "protocol/json_fields.h"
#include "relay/relay_client.h"
#include "storage/block_store.h"
#include "telemetry/log_line.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {

namespace {

// How a connection whose read batch holds the node's memory without
// acknowledging its frames is closed.
constexpr std::uint16_t kNoProgressClose = 1008;
constexpr const char* kNoProgressReason = "Write deadline: read batch frames not acknowledged";

using nlohmann::json;
using protocol::ErrorCode;
using protocol::json_value_string;

constexpr const char* kReadBatchResume = "read_batch_resume";

// Block ids never change once the batch is stored; the lock is for the
// vector that holds them.
std::string block_id_of(ReadBatchStream& stream, std::uint64_t index) {
  telemetry::MutexLock lock(stream.mutex);
  return stream.items[index].block_id;
}

ReadItemNames names_of(const ReadBatchStream& stream, const ReadBatchStream::Item& item) {
  return {stream.protocol, stream.batch_id, item.item_id, item.block_id};
}

// The version a streaming item announced, for an error that has no fresher
// state to report.
storage::BlockInfo announced_state(const ReadBatchStream::Item& item) {
  storage::BlockInfo info;
  info.head_hash = item.head_hash;
  info.generation = item.generation;
  return info;
}

}  // namespace

// chunk_cap_ is computed once here, so it keeps the start-up value, while the configuration
// sections held by reference are read at each use.
ReadBatchHandler::ReadBatchHandler(boost::asio::io_context& io_ctx, const LimitsConfig& limits,
                                   const StorageConfig& storage,
                                   const SystemConfig& system_config,
                                   relay::RelayClient& relay_client, storage::BlockStore& store,
                                   std::shared_ptr<system::StorageEnforcementState> enforcement)
    : io_ctx_(io_ctx),
      limits_(limits),
      storage_(storage),
      system_config_(system_config),
      relay_client_(relay_client),
      store_(store),
      enforcement_(std::move(enforcement)),
      chunk_cap_(read_chunk_cap(limits.max_chunk_data_bytes)) {}

// The stream stays a local object until it is put into state->read_batches near the end, so an
// earlier return drops it and leaves the batch id unused. Keep new checks above that insertion.
void ReadBatchHandler::handle_read_batch(Session session, const json& request,
                                         const std::shared_ptr<SessionState>& state) {
  const std::string batch_id = json_value_string(request, "batch_id", "");
  const std::string nonce_id = json_value_string(request, "nonce_id", "");
  // A request that names no protocol counts as "v3". The string goes to the relay with the nonce
  // and is repeated in the ready and complete messages.
  const std::string protocol = json_value_string(request, "protocol", "v3");
  if (batch_id.empty() || nonce_id.empty()) {
    return send_batch_error(
        session, ErrorCode::INVALID_INPUT, kReadBatch, batch_id,
        reason_details(required_string_fault(request, {"batch_id", "nonce_id"})));
  }
  // Every frame names the batch with a one-byte length.
  if (batch_id.size() > protocol::kMaxFrameStringSize) {
    return send_batch_error(session, ErrorCode::INVALID_INPUT, kReadBatch, batch_id,
                            reason_details(kReasonBatchIdLength));
  }
  // This check and the later insertion are separate steps. Two requests with the same id cannot
  // slip between them because this handler runs on the connection's strand.
  if (state->read_batch_id_used(batch_id)) {
    return send_batch_error(session, ErrorCode::CONFLICT, kReadBatch, batch_id,
                            reason_details("batch_id already used on this connection"));
  }
  const auto requests = request.find("requests");
  if (requests == request.end() || !requests->is_array()) {
    return send_batch_error(session, ErrorCode::INVALID_INPUT, kReadBatch, batch_id,
                            reason_details("missing requests array"));
  }

  auto stream = std::make_shared<ReadBatchStream>();
  stream->batch_id = batch_id;
  stream->nonce_id = nonce_id;
  stream->protocol = protocol;
  stream->created_at = std::chrono::steady_clock::now();
  // The state owns the stream through read_batches, so the way back is a weak reference that
  // retire() has to lock; a strong one would keep both alive in a cycle.
  stream->owner = state;
  // Kept because acknowledgements arrive as requests of their own, while the frames they release
  // must still go out on this one.
  stream->request = session;
  // Built here and moved in under the lock once the batch is accepted.
  std::vector<ReadBatchStream::Item> items;
  json block_ids = json::array();
  // Elements are not compared with each other, so a block named twice is checked, sent to the
  // relay and read twice. The work on items therefore goes by index into this vector, not by id.
  for (std::size_t index = 0; index < requests->size(); ++index) {
    const json& element = (*requests)[index];
    ReadBatchStream::Item item;
    item.item_id = json_value_string(element, "request_id", "");
    item.block_id = json_value_string(element, "block_id", "");
    // An item is read or the batch is refused naming it: none is skipped.
    const std::string missing = required_string_fault(element, {"request_id", "block_id"});
    if (!missing.empty()) {
      return send_batch_error(session, ErrorCode::INVALID_INPUT, kReadBatch, batch_id,
                              batch_item_fault_details("requests", index, missing, element));
    }
    // Frames name the item with a one-byte length; no valid block id is
    // that long either.
    if (item.item_id.size() > protocol::kMaxFrameStringSize ||
        item.block_id.size() > protocol::kMaxFrameStringSize) {
      return send_batch_error(session, ErrorCode::INVALID_INPUT, kReadBatch, batch_id,
                              reason_details("request_id or block_id longer than 255 bytes"));
    }
    // The gate has already answered the request when it returns false, so sending an error here as
    // well would answer twice.
    if (!check_storage_enforcement(system_config_, enforcement_, session, kReadBatch,
                                   item.block_id, system::EnforcementOperation::read,
                                   item.item_id, batch_id)) {
      return;
    }
    // Copied before the item is moved on the next line; the other way round the relay would be
    // given an emptied id.
    block_ids.push_back(item.block_id);
    items.push_back(std::move(item));
  }
  // Reached only with an empty "requests" array, since a faulty element has already returned
  // above.
  if (items.empty()) {
    return send_batch_error(session, ErrorCode::INVALID_INPUT, kReadBatch, batch_id,
                            reason_details("no valid requests"));
  }
  // The lower of the fixed cap and the connection's own limit applies. The same number is passed
  // on to the ready message, so the client is told the limit that was enforced.
  const std::uint64_t max_items =
      std::min<std::uint64_t>(kMaxReadBatchItems, state->budget->limits().max_batch_items);
  if (items.size() > max_items) {
    return send_batch_error(session, ErrorCode::BATCH_LIMIT_EXCEEDED, kReadBatch, batch_id,
                            {{"reason", "too many items"}, {"max", max_items}});
  }
  // Its bodies can wait for the node's room: they are yielding bytes.
  BudgetClaim budget = BudgetClaim::open(state->budget, SessionBudget::Kind::yielding);
  if (!budget.valid()) {
    return send_batch_error(
        session, ErrorCode::BATCH_LIMIT_EXCEEDED, kReadBatch, batch_id,
        {{"reason", "too many open streams"}, {"max", state->budget->limits().max_open_streams}});
  }
  {
    telemetry::MutexLock lock(stream->mutex);
    stream->items = std::move(items);
    stream->max_in_flight = kReadWindowFrames;
    stream->budget = std::move(budget);
    stream->outbound = transport::OutboundClaim(session->outbound());
  }

  {
    // Held from here, so that the id is taken while the relay checks it.
    telemetry::MutexLock lock(state->mutex);
    state->read_batches[batch_id] = stream;
  }
  json body = {{"protocol", protocol},
               {"nonce_id", nonce_id},
               {"scope", "read"},
               {"block_ids", std::move(block_ids)}};
  relay_client_.verify_nonce(
      std::move(body),
      [this, session = std::move(session), stream, max_items](relay::RelayResult result) {
        on_nonce_verified(session, stream, max_items, result);
      });
}

void ReadBatchHandler::on_nonce_verified(Session session, Stream stream, std::uint64_t max_items,
                                         const relay::RelayResult& result) {
  // The request's one answer: ready once the relay took the nonce, else the
  // refusal instead of it.
  if (result.ok) {
    // Sent before stream_item is called, so that no item message can overtake the ready message.
    session->send_part(make_read_batch_ready(stream->protocol, stream->batch_id,
                                                        max_items, limits_.max_chunk_data_bytes,
                                                        limits_.binary_chunks_preferred));
    return stream_item(std::move(session), std::move(stream), 0);
  }
  {
    // The batch will never run: its slot goes back, only its id stays taken.
    telemetry::MutexLock lock(stream->mutex);
    stream->budget.reset();
  }
  session->refuse(ErrorCode::NONCE_INVALID,
                  make_read_batch_nonce_refusal(stream->batch_id, result));
  retire(stream);
}

void ReadBatchHandler::retire(const Stream& stream) {
  // Once the connection's state is gone there is no entry left to reduce, so nothing is done.
  if (const auto state = stream->owner.lock()) state->retire_read_batch(stream);
}

// Under the mutex it is decided whether the batch is over, the item opens from a body already
// held, or the store must be asked. Besides the first call, it runs from the step posted by
// finish_item_locked and again for the same index after a wait for room, so it must tolerate an
// item that is already marked started.
void ReadBatchHandler::stream_item(Session session, Stream stream, std::uint64_t index) {
  FollowUp follow;
  std::string block_id;
  {
    telemetry::MutexLock lock(stream->mutex);
    if (index >= stream->items.size()) {
      complete_locked(session, stream, follow);
    } else if (!start_item_locked(session, stream, index, follow, block_id)) {
      return;
    }
  }
  // block_id doubles as the signal: it stays empty when the batch has completed or the prefetched
  // body was used, and then only the follow-up is left to do.
  if (block_id.empty()) return do_follow_up(session, stream, follow);
  // A closing connection drops every message: its items need not be read.
  if (!session->accepting()) return;
  // The store may call back inside these calls: no lock is held here.
  if (storage_.streaming_read_fast_path) {
    store_.get_block_info(block_id, [this, session, stream, index](storage::BlockInfo info) {
      on_item_opened_streaming(session, stream, index, info);
    });
  } else {
    store_.read(block_id, [this, session, stream, index](storage::ReadResult result) {
      on_item_read(session, stream, index, std::move(result));
    });
  }
}

// Works with on_prefetched so that a read asked ahead opens its item exactly once. If the read
// completes first, the body is kept and found here as `prefetched`; if this runs first, it sets
// prefetch_waited and the completion opens the item. Both look at the flags under the stream's
// mutex, so neither order loses the item.
bool ReadBatchHandler::start_item_locked(const Session& session, const Stream& stream,
                                         std::uint64_t index, FollowUp& follow,
                                         std::string& block_id) {
  // The pump takes its item from current_index, so this must be set before process_queue_impl runs
  // below.
  stream->current_index = index;
  ReadBatchStream::Item& item = stream->items[index];
  item.started = true;
  if (item.prefetched) {
    if (open_prefetched_locked(session, stream, index, follow)) {
      follow.range = process_queue_impl(session, stream, follow);
    }
  } else if (item.prefetch_asked) {
    item.prefetch_waited = true;  // its completion opens the item
    return false;
  } else {
    block_id = item.block_id;
  }
  return true;
}

void ReadBatchHandler::complete_locked(const Session& session, const Stream& stream,
                                       FollowUp& follow) {
  // The claims go back before the message is sent, so a client that opens its next batch on seeing
  // it finds the slot free. Retirement is left to the follow-up because it must run without the
  // stream's mutex.
  stream->budget.reset();
  stream->outbound.reset();
  session->reply(make_read_batch_complete(stream->protocol, stream->batch_id));
  follow.retire = true;
}

void ReadBatchHandler::on_item_opened_streaming(Session session, Stream stream,
                                                std::uint64_t index,
                                                const storage::BlockInfo& info) {
  {
    telemetry::MutexLock lock(stream->mutex);
    ReadBatchStream::Item& item = stream->items[index];
    // An error ends only this item: fail_item_locked posts the start of the next one, so the batch
    // goes on.
    if (const auto error = streaming_open_error(info)) {
      return fail_item_locked(session, stream, index, *error, info);
    }
    item.streaming = true;
    item.total_bytes = info.size_bytes;
    item.generation = info.generation;
    item.head_hash = info.head_hash;
    session->send_part(
        make_read_item_begin(names_of(*stream, item), info, storage_.max_block_bytes));
    item.begun = true;
  }
  // Called after the scope above has closed, because process_queue takes the same mutex itself.
  process_queue(session, stream);
}

void ReadBatchHandler::on_item_read(Session session, Stream stream, std::uint64_t index,
                                    storage::ReadResult result) {
  FollowUp follow;
  {
    telemetry::MutexLock lock(stream->mutex);
    // False means that something else carries the batch on, either the posted next item or a wait
    // for room, or that the connection is closing. The pump must not run in any of these cases.
    if (!open_buffered_locked(session, stream, index, result, false, follow)) return;
    follow.range = process_queue_impl(session, stream, follow);
  }
  do_follow_up(session, stream, follow);
}

// The steps go from what can refuse to what cannot: the read's result, the node and session
// budget, the connection's outbound bound, and only then the begin message. The client thus never
// sees a begin for a body that found no room. A `counted` body passed both counts in
// hold_prefetched_locked, and counting it again would leave bytes that release_item_locked never
// gives back.
bool ReadBatchHandler::open_buffered_locked(const Session& session, const Stream& stream,
                                            std::uint64_t index, storage::ReadResult& result,
                                            bool counted, FollowUp& follow) {
  ReadBatchStream::Item& item = stream->items[index];
  if (!result.ok) {
    fail_item_locked(session, stream, index, result.code, result.manifest);
    return false;
  }
  if (!counted) {
    const BudgetVerdict verdict = stream->budget.reserve_buffered(result.data.size());
    if (verdict == BudgetVerdict::over_node) {
      // Other clients need the node's room: the item waits for it, and its
      // body is read again then rather than held meanwhile.
      item.prefetch_asked = false;
      // With both flags cleared, the repeated stream_item goes to the store. Were prefetch_asked
      // left set, start_item_locked would wait for a completion that has already been used up.
      item.prefetch_waited = false;
      wait_for_room_locked(session, stream, result.data.size(),
                           [this, session, stream, index] { stream_item(session, stream, index); });
      return false;
    }
    // Any other refusal is not waited out: the item fails and the batch moves on to the next one.
    if (verdict != BudgetVerdict::granted) {
      fail_item_locked(session, stream, index, ErrorCode::BATCH_LIMIT_EXCEEDED, result.manifest);
      return false;
    }
  }
  // The body is the item's data waiting to go out: with no room for it the
  // connection overflows as a full queue would, and the batch stops here.
  if (!counted && !stream->outbound.add(result.data.size())) {
    // Undoes the reservation made above. The body is not yet in the item, so release_item_locked
    // would not give these bytes back.
    stream->budget.release_buffered(result.data.size());
    session->close_for_overflow();
    return false;
  }
  // Built from `result` while it is still whole; its body is moved into the item on the next line.
  session->send_part(make_read_item_begin(names_of(*stream, item), result));
  item.body = std::move(result.data);
  item.total_bytes = item.body.size();
  item.generation = result.manifest.generation;
  item.head_hash = result.manifest.head_hash;
  item.begun = true;
  if (index + 1 < stream->items.size()) {
    // Just one body is read ahead: item 3 is asked for when item 2 begins, and item 4 only when
    // item 3 begins. A single slot in `follow` is enough, because the pump moves to a next item in
    // the same pass only if that body is already held, which the one asked for here cannot be yet.
    ReadBatchStream::Item& next = stream->items[index + 1];
    if (!next.prefetch_asked && !next.started) {
      next.prefetch_asked = true;
      follow.prefetch = index + 1;
    }
  }
  return true;
}

bool ReadBatchHandler::open_prefetched_locked(const Session& session, const Stream& stream,
                                              std::uint64_t index, FollowUp& follow) {
  ReadBatchStream::Item& item = stream->items[index];
  storage::ReadResult result = std::move(*item.prefetched);
  // Moving the result out leaves the optional engaged, so without the reset the item would still
  // look prefetched.
  item.prefetched.reset();
  return open_buffered_locked(session, stream, index, result, true, follow);
}

void ReadBatchHandler::on_prefetched(Session session, Stream stream, std::uint64_t index,
                                     storage::ReadResult result) {
  FollowUp follow;
  {
    telemetry::MutexLock lock(stream->mutex);
    ReadBatchStream::Item& item = stream->items[index];
    if (!item.prefetch_waited) {
      // Kept for the item's start; a failed read (or one over the budget)
      // is asked again then, so the item reports the block's state at its
      // own turn.
      if (result.ok && hold_prefetched_locked(session, *stream, result.data.size())) {
        item.prefetched = std::move(result);
      } else {
        // Lets start_item_locked ask the store afresh at the item's turn instead of waiting for
        // this read, which is over.
        item.prefetch_asked = false;
      }
      return;
    }
    // The item was already waiting, so the body was never held ahead and is not yet on the budget;
    // hence `counted` is false.
    if (!open_buffered_locked(session, stream, index, result, false, follow)) return;
    follow.range = process_queue_impl(session, stream, follow);
  }
  do_follow_up(session, stream, follow);
}

bool ReadBatchHandler::hold_prefetched_locked(const Session& session, ReadBatchStream& stream,
                                              std::uint64_t bytes) {
  if (!stream.budget.add_buffered(bytes)) return false;
  // Bodies read ahead take at most half the connection's bound, so they
  // never leave too little room for the bodies and frames being sent.
  if (!stream.outbound.add(bytes, session->outbound()->max_bytes() / 2)) {
    // Both counts must move together, because release_item_locked later gives the body's size back
    // to each of them.
    stream.budget.release_buffered(bytes);
    return false;
  }
  return true;
}

void ReadBatchHandler::process_queue(const Session& session, const Stream& stream) {
  FollowUp follow;
  {
    telemetry::MutexLock lock(stream->mutex);
    follow.range = process_queue_impl(session, stream, follow);
  }
  do_follow_up(session, stream, follow);
}

// Must be called with the stream's mutex free: block_id_of locks it, and a store that calls back
// inside the call enters on_prefetched or on_range_read, which lock it too.
void ReadBatchHandler::do_follow_up(const Session& session, const Stream& stream,
                                    const FollowUp& follow) {
  if (follow.retire) retire(stream);
  if (follow.prefetch && session->accepting()) {
    const std::uint64_t index = *follow.prefetch;
    store_.read(block_id_of(*stream, index),
                [this, session, stream, index](storage::ReadResult result) {
                  on_prefetched(session, stream, index, std::move(result));
                });
  }
  if (follow.range) do_read_range(session, stream, *follow.range);
}

// Sending a frame, or beginning a next item whose body is held, loops round for another step;
// everything else returns. With a window of 8 and 3 frames in flight, a long buffered body thus
// gets 5 more frames in one call, and the next step is a wait. Whatever makes progress possible
// again must call the pump anew.
std::optional<ReadBatchHandler::RangeRead> ReadBatchHandler::process_queue_impl(
    const Session& session, const Stream& stream, FollowUp& follow) {
  for (;;) {
    const PumpStep step = next_pump_step(*stream, chunk_cap_);
    const std::uint64_t index = stream->current_index;
    switch (step.kind) {
      case PumpStep::Kind::wait:
        // A wait can also come with the window still open; only a full one depends on the client's
        // acknowledgement, so only then does the deadline start.
        if (stream->in_flight >= stream->max_in_flight) {
          arm_ack_deadline_locked(session, stream, true);
        }
        return std::nullopt;
      case PumpStep::Kind::end_item: {
        ReadBatchStream::Item& item = stream->items[index];
        session->send_part(make_read_item_end(names_of(*stream, item), item.total_bytes));
        const std::uint64_t next = index + 1;
        // With the next body already read, the next item begins in this
        // same step; otherwise a posted step opens it.
        if (next < stream->items.size() && stream->items[next].prefetched) {
          release_item_locked(*stream, index);
          // stream_item is not run for this item, so what start_item_locked would have set is set
          // here. The break then goes back to the pump, which continues with the new
          // current_index.
          stream->current_index = next;
          stream->items[next].started = true;
          if (!open_prefetched_locked(session, stream, next, follow)) return std::nullopt;
          break;
        }
        if (next == stream->items.size()) {
          release_item_locked(*stream, index);
          complete_locked(session, stream, follow);
          return std::nullopt;
        }
        finish_item_locked(session, stream, index);
        return std::nullopt;
      }
      case PumpStep::Kind::send_frame: {
        // Ids were checked to fit the frame when the batch was accepted.
        ReadBatchStream::Item& item = stream->items[index];
        session->send_binary(protocol::encode_read_chunk_frame(
            stream->batch_id, item.item_id, step.offset, item.body.data() + step.offset,
            static_cast<std::uint32_t>(step.length)));
        // Records the end of the frame, not its start: a frame at offset 4096 with 1024 bytes is
        // recorded as 5120.
        record_frame(*stream, item, step.offset + step.length, false);
        break;
      }
      case PumpStep::Kind::read_range: {
        ReadBatchStream::Item& item = stream->items[index];
        const BudgetVerdict verdict = stream->budget.reserve_buffered(step.length);
        if (verdict == BudgetVerdict::over_node) {
          // Nothing has been recorded for this read yet, so the resumed pump works out its step
          // afresh from unchanged item state.
          wait_for_room_locked(session, stream, step.length,
                               [this, session, stream] { process_queue(session, stream); });
          return std::nullopt;
        }
        if (verdict != BudgetVerdict::granted) {
          fail_item_locked(session, stream, index, ErrorCode::BATCH_LIMIT_EXCEEDED,
                           announced_state(item));
          return std::nullopt;
        }
        // Recorded before the mutex is released, so that a pump run by an acknowledgement in the
        // meantime sees the read as outstanding and does not ask for the same range again.
        record_range_read(*stream, item);
        return RangeRead{index, step.offset, step.length};
      }
    }
  }
}

void ReadBatchHandler::do_read_range(Session session, Stream stream, RangeRead read) {
  // Taken before the call below because the stream is moved into the callback there, and with the
  // mutex released again before the store is entered.
  const std::string block_id = block_id_of(*stream, read.index);
  store_.read_range(block_id, read.offset, read.length,
                    [this, session = std::move(session), stream = std::move(stream),
                     read](storage::ReadRangeResult result) {
                      on_range_read(session, stream, read, result);
                    });
}

void ReadBatchHandler::on_range_read(Session session, Stream stream, RangeRead read,
                                     const storage::ReadRangeResult& result) {
  telemetry::MutexLock lock(stream->mutex);
  ReadBatchStream::Item& item = stream->items[read.index];
  // Given back first, so that success and failure both pass through it, and by the length asked
  // for, since that is what the pump reserved. A read of 1000 bytes that returns fewer still
  // releases 1000.
  stream->budget.release_buffered(read.length);
  if (const auto error = range_read_error(item, read.length, result)) {
    record_range_failure(*stream, item);
    return fail_item_locked(session, stream, read.index, *error, result.manifest);
  }
  item.read_pending = false;
  session->send_binary(
      protocol::encode_read_chunk_frame(stream->batch_id, item.item_id, read.offset, result.data));
  // The read's window slot now stands for the frame. The next read waits for
  // this frame's acknowledgement, which runs the pump.
  record_frame(*stream, item, read.offset + result.data.size(), true);
}

// A template because callers report either a BlockInfo or a read's manifest. Items fail before any
// body is stored in them, so the release inside finish_item_locked gives back zero bytes for them.
template <typename BlockState>
void ReadBatchHandler::fail_item_locked(const Session& session, const Stream& stream,
                                        std::uint64_t index, ErrorCode error,
                                        const BlockState& state) {
  const ReadBatchStream::Item& item = stream->items[index];
  session->send_part(make_read_item_error(names_of(*stream, item), error, state));
  finish_item_locked(session, stream, index);
}

void ReadBatchHandler::wait_for_room_locked(const Session& session, const Stream& stream,
                                            std::uint64_t bytes, std::function<void()> resume) {
  // An acknowledgement can run the pump into the same refusal while a wait is pending. The wait
  // already started will resume the batch, so a second one would only resume it twice.
  if (stream->room_waiting) return;
  stream->room_waiting = true;
  RoomWait::start(
      io_ctx_, stream->budget.budget(), bytes, [session] { return session->accepting(); },
      [stream, resume = std::move(resume)] {
        {
          telemetry::MutexLock lock(stream->mutex);
          // Cleared before `resume` runs. If the node is short of room again, the resumed step has
          // to start a new wait, and with the flag still set it would return at once and the batch
          // would stall. `resume` itself runs outside the lock because it takes this mutex.
          stream->room_waiting = false;
        }
        resume();
      });
}

void ReadBatchHandler::arm_ack_deadline_locked(const Session& session, const Stream& stream,
                                               bool fresh) {
  // One timer per stream at a time, and a timeout of 0 switches the deadline off.
  if (stream->ack_deadline_armed || limits_.ws_write_timeout_ms == 0) return;
  stream->ack_deadline_armed = true;
  // The window has just filled: the time counts from here.
  if (fresh) stream->last_progress = std::chrono::steady_clock::now();
  // With a deadline of 8000 ms and progress 3000 ms ago, the timer fires in 5000 ms. With progress
  // 10000 ms ago that moment has passed, so it fires in 2000 ms, a quarter of the deadline, rather
  // than at once and over and over.
  const auto deadline = std::chrono::milliseconds(limits_.ws_write_timeout_ms);
  auto timer = std::make_shared<boost::asio::steady_timer>(io_ctx_);
  // Past the deadline already (nobody needed the room then): looked at
  // again a quarter of it later.
  timer->expires_at(std::max(stream->last_progress + deadline,
                             std::chrono::steady_clock::now() + deadline / 4));
  // The handler holds the timer itself; without that the last reference would go at the end of
  // this function and the wait would be cancelled.
  timer->async_wait([this, session, stream, timer](const boost::system::error_code& ec) {
    if (!ec) on_ack_deadline(session, stream);
  });
}

void ReadBatchHandler::on_ack_deadline(const Session& session, const Stream& stream) {
  bool end = false;
  {
    telemetry::MutexLock lock(stream->mutex);
    // Cleared first, as arm_ack_deadline_locked below would otherwise take the timer for still
    // armed and do nothing. After an early return, the pump arms a new one when it next finds the
    // window full.
    stream->ack_deadline_armed = false;
    if (!session->accepting() || stream->budget.buffered_bytes() == 0 ||
        stream->in_flight < stream->max_in_flight) {
      return;
    }
    const auto deadline = std::chrono::milliseconds(limits_.ws_write_timeout_ms);
    const std::shared_ptr<SessionBudget>& budget = stream->budget.budget();
    // Both must hold: 9 seconds without progress under an 8 second deadline still end nothing
    // while no other client needs the node's room.
    end = std::chrono::steady_clock::now() - stream->last_progress >= deadline && budget &&
          budget->node_needed_by_others();
    // Acknowledged meanwhile, or holding what nobody else asks for: it may
    // wait on.
    if (!end) arm_ack_deadline_locked(session, stream, false);
  }
  if (!end) return;
  telemetry::write_stderr_line("read_batch[" + stream->batch_id + "] on " + session->id() +
                               ": no read_batch_ack within the write deadline while other clients "
                               "need the node's memory: closing");
  session->session()->close(kNoProgressClose, kNoProgressReason);
}

// The sizes are given back before the swap, which empties the body they are read from. Swapping
// with a temporary frees the memory, where clear() would keep the capacity allocated though it is
// no longer counted.
void ReadBatchHandler::release_item_locked(ReadBatchStream& stream, std::uint64_t index) {
  ReadBatchStream::Item& item = stream.items[index];
  item.done = true;
  stream.budget.release_buffered(item.body.size());
  stream.outbound.release(item.body.size());
  std::vector<std::uint8_t>().swap(item.body);
}

void ReadBatchHandler::finish_item_locked(const Session& session, const Stream& stream,
                                          std::uint64_t index) {
  // Posting the next step also keeps the stack flat: with a store that calls back inside the call,
  // a run of failing items would otherwise nest one deeper for each item.
  release_item_locked(*stream, index);
  // Posted, so the next item's messages follow this item's last one and the
  // mutex held here is free when it runs.
  boost::asio::post(io_ctx_, [this, session, stream, index] {
    stream_item(session, stream, index + 1);
  });
}

void ReadBatchHandler::handle_read_batch_ack(Session session, const json& request,
                                             const std::shared_ptr<SessionState>& state) {
  // Answered by nothing; the batch goes on as its own request.
  session->no_reply_due();
  const std::string batch_id = json_value_string(request, "batch_id", "");
  const std::string item_id = json_value_string(request, "item_id", "");
  if (batch_id.empty() || item_id.empty()) return;
  Stream stream;
  {
    telemetry::MutexLock lock(state->mutex);
    const auto found = state->read_batches.find(batch_id);
    // An id with no stream behind it is ignored just like an unknown one, so an acknowledgement
    // that arrives late does nothing.
    if (found == state->read_batches.end() || !found->second) return;
    // Copied out so that the state's mutex is released before the stream's is taken; the two are
    // not held together here.
    stream = found->second;
  }
  {
    telemetry::MutexLock lock(stream->mutex);
    // An acknowledgement that is not accepted returns before last_progress is touched, so
    // repeating useless ones does not put off the deadline.
    if (!apply_read_ack(*stream, item_id, ack_next_offset(request))) return;
    stream->last_progress = std::chrono::steady_clock::now();
  }
  // Uses the request that opened the batch, since the acknowledgement's own was marked above as
  // owing no reply.
  if (stream->request) process_queue(stream->request, stream);
}

// The named batch is not looked up, so one still running under that id goes on undisturbed.
void ReadBatchHandler::handle_read_batch_resume(Session session, const json& request) {
  send_batch_error(
      session, ErrorCode::INVALID_REQUEST, kReadBatchResume,
      json_value_string(request, "batch_id", ""),
      reason_details("read_batch_resume not supported, use read_batch to start a new batch"));
}

}  // namespace qel::business
