#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "business/read_batch_stream.h"
#include "business/session_state.h"
#include "relay/relay_result.h"
#include "storage/storage_config.h"
#include "storage/storage_records.h"
#include "system/storage_enforcement_state.h"
#include "system/system_config.h"
#include "transport/limits_config.h"
#include "business/request.h"

namespace qel::relay {
class RelayClient;
}
namespace qel::storage {
class BlockStore;
}

namespace qel::business {

// Read batches: "read_batch" checks the request, keeps the batch in the
// connection's state and has the relay verify its nonce once for all
// blocks; the request is answered "read_batch_ready" once the relay took
// the nonce (or refused NONCE_INVALID); then the items go out strictly one after
// another: "read_batch_item_begin" (or "read_batch_item_error"), the body in
// "QEL2" frames under a window of 8 frames that "read_batch_ack" reopens,
// "read_batch_item_end"; and "read_batch_complete" after the last item.
// "read_batch_resume" is always refused.
//
// An item is buffered (one whole read, frames served from memory; the next
// item's read is asked for while this one drains) or, with
// storage.streaming_read_fast_path, streaming (block info, then one range
// read per frame, each only after the previous frame's acknowledgement).
//
// Made once at start-up and alive for the whole process; its continuations
// refer to it by plain pointer. The I/O context, the configuration
// sections, the relay client and the store must outlive it.
//
// Threads: the handle_ methods run on the connection's strand; relay and
// store completions and the next-item steps on any I/O thread (a store that
// refuses at once calls back inside the call, on the caller's thread). Each
// pending step holds the session and the stream; the stream's mutex guards
// its cursor, window and items and is never held across a store call.
// Messages of one batch go out in order because each is sent under that
// mutex, or by the one step that alone can run at that point.
class ReadBatchHandler {
 public:
  // enforcement may be empty (the gate then lets every block through).
  ReadBatchHandler(boost::asio::io_context& io_ctx, const LimitsConfig& limits,
                   const StorageConfig& storage, const SystemConfig& system_config,
                   relay::RelayClient& relay_client, storage::BlockStore& store,
                   std::shared_ptr<system::StorageEnforcementState> enforcement);
  ReadBatchHandler(const ReadBatchHandler&) = delete;
  ReadBatchHandler& operator=(const ReadBatchHandler&) = delete;

  // Refusals (one error reply, nothing kept): INVALID_INPUT for a missing
  // batch or nonce id, ids longer than a frame can carry (255 bytes), no
  // "requests" array or no element with both ids; CONFLICT for a batch id
  // this connection holds or remembers (SessionState::read_batch_id_used); the gate's reply for a blocklisted block;
  // BATCH_LIMIT_EXCEEDED for too many items or too many open batches and
  // streams on the connection. Otherwise the relay check, then
  // "read_batch_ready" or NONCE_INVALID; returns before it completes.
  void handle_read_batch(std::shared_ptr<Request> session,
                         const nlohmann::json& request, const std::shared_ptr<SessionState>& state);
  // Applies the acknowledgement to the named batch and item and sends what
  // the window then allows. Never replies; unknown ids are ignored.
  void handle_read_batch_ack(std::shared_ptr<Request> session,
                             const nlohmann::json& request,
                             const std::shared_ptr<SessionState>& state);
  // Always INVALID_REQUEST (with the request's batch id when it names one).
  void handle_read_batch_resume(std::shared_ptr<Request> session,
                                const nlohmann::json& request);

 private:
  using Session = std::shared_ptr<Request>;
  using Stream = std::shared_ptr<ReadBatchStream>;

  // One outstanding range read of a streaming item.
  struct RangeRead {
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  // Store calls a locked step asks for, made once the mutex is released.
  struct FollowUp {
    std::optional<RangeRead> range;
    std::optional<std::uint64_t> prefetch;  // item whose whole read to ask ahead
    bool retire = false;                     // the batch completed
  };

  // Answers the request: "read_batch_ready" and the first item, or the
  // relay's refusal (the batch id stays taken).
  void on_nonce_verified(Session session, Stream stream, std::uint64_t max_items,
                         const relay::RelayResult& result);
  // Leaves only the batch's id in the connection's state. Call without the
  // stream's mutex.
  static void retire(const Stream& stream);
  // Opens item `index`, or sends "read_batch_complete" after the last one.
  void stream_item(Session session, Stream stream, std::uint64_t index);
  // Marks item `index` started and opens it from its prefetched body, or
  // sets `block_id` to the block to ask the store for. False when the read
  // asked ahead is still out (its completion opens the item).
  bool start_item_locked(const Session& session, const Stream& stream, std::uint64_t index,
                         FollowUp& follow, std::string& block_id) REQUIRES(stream->mutex);
  // Sends "read_batch_complete" and asks (in `follow`) for the retirement.
  void complete_locked(const Session& session, const Stream& stream, FollowUp& follow)
      REQUIRES(stream->mutex);
  void on_item_opened_streaming(Session session, Stream stream, std::uint64_t index,
                                const storage::BlockInfo& info);
  void on_item_read(Session session, Stream stream, std::uint64_t index,
                    storage::ReadResult result);
  // Opens a buffered item from its whole read: its begin message, or its
  // error message and the next item. Asks (in `follow`) for the next item's
  // read ahead. `counted`: the body is already on the budget. True when
  // the item has begun.
  bool open_buffered_locked(const Session& session, const Stream& stream, std::uint64_t index,
                            storage::ReadResult& result, bool counted, FollowUp& follow)
      REQUIRES(stream->mutex);
  bool open_prefetched_locked(const Session& session, const Stream& stream, std::uint64_t index,
                              FollowUp& follow) REQUIRES(stream->mutex);
  // The read asked ahead for item `index`: kept until the item starts, or
  // opens it when it already has.
  void on_prefetched(Session session, Stream stream, std::uint64_t index,
                     storage::ReadResult result);
  // Counts a body read ahead on the budget and the outbound claim; false,
  // counting nothing, when either has no room.
  static bool hold_prefetched_locked(const Session& session, ReadBatchStream& stream,
                                     std::uint64_t bytes) REQUIRES(stream.mutex);
  // Runs the pump under the stream's mutex, then makes the store calls it
  // asked for with the mutex released.
  void process_queue(const Session& session, const Stream& stream) EXCLUDES(stream->mutex);
  // The pump; the caller holds the mutex. Returns the range read to issue.
  std::optional<RangeRead> process_queue_impl(const Session& session, const Stream& stream,
                                              FollowUp& follow) REQUIRES(stream->mutex);
  void do_follow_up(const Session& session, const Stream& stream, const FollowUp& follow);
  void do_read_range(Session session, Stream stream, RangeRead read);
  void on_range_read(Session session, Stream stream, RangeRead read,
                     const storage::ReadRangeResult& result);
  // Ends item `index` with its error message (mutex held) and moves on.
  template <typename BlockState>
  void fail_item_locked(const Session& session, const Stream& stream, std::uint64_t index,
                        protocol::ErrorCode error, const BlockState& state)
      REQUIRES(stream->mutex);
  // Runs `resume` once the node's budget has room for `bytes` more of this
  // connection's (see RoomWait), unless the batch already waits for room.
  void wait_for_room_locked(const Session& session, const Stream& stream, std::uint64_t bytes,
                            std::function<void()> resume) REQUIRES(stream->mutex);
  // A batch whose window is full waits for acknowledgements: one that gets
  // none within the write deadline (limits.ws_write_timeout_ms) while
  // holding bytes other clients need on the node is ended with its
  // connection (closed 1008), whatever pings it answers.
  // `fresh`: the window has just filled (the deadline counts from now).
  void arm_ack_deadline_locked(const Session& session, const Stream& stream, bool fresh)
      REQUIRES(stream->mutex);
  void on_ack_deadline(const Session& session, const Stream& stream) EXCLUDES(stream->mutex);
  // Marks an ended item done and frees its body.
  static void release_item_locked(ReadBatchStream& stream, std::uint64_t index)
      REQUIRES(stream.mutex);
  // The same, then posts the next item's start.
  void finish_item_locked(const Session& session, const Stream& stream, std::uint64_t index)
      REQUIRES(stream->mutex);

  // Set at construction.
  boost::asio::io_context& io_ctx_;
  const LimitsConfig& limits_;
  const StorageConfig& storage_;
  const SystemConfig& system_config_;
  relay::RelayClient& relay_client_;
  storage::BlockStore& store_;
  const std::shared_ptr<system::StorageEnforcementState> enforcement_;
  const std::uint64_t chunk_cap_;
};

}  // namespace qel::business
