#pragma once

// The append actions of clients: single-block append streams
// ("append_entries", "QELA" chunk frames, "append_finish") and append
// batches over several blocks ("append_batch", "QELR" record frames,
// "append_batch_finish").
//
// Made once at start-up and alive for the whole process; its completions
// refer to it by plain pointer. Every referenced object (I/O context, relay
// client, block store, metrics, request logger) must outlive it, and the
// I/O threads must be joined before it goes.
//
// Threads: the handle_ methods run on the connection's strand. Store, relay
// and quorum completions run on any I/O thread (or at once inside a store
// call the store refused); they reach the connection's state only through
// its mutex and reply through the session's send_text.
//
// Streams and batches live in the connection's SessionState, each with its
// share of the connection's budget (one open slot, its buffered bytes).
// None of them holds a session pointer: every reply goes to the session of
// the request it answers.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "business/append_batch_commit.h"
#include "business/append_entries_request.h"
#include "business/append_replies.h"
#include "business/append_services.h"
#include "business/append_stream_commit.h"
#include "business/session_state.h"
#include "protocol/chunk_frame.h"
#include "telemetry/line_rate_limiter.h"
#include "business/request.h"

namespace qel::business {

class AppendHandler {
 public:
  using Session = std::shared_ptr<Request>;
  using State = std::shared_ptr<SessionState>;

  static constexpr std::uint32_t kStrayFrameLinesPerSecond = 10;

  // Copies the sections. metrics may be null;
  // enforcement may be empty (the blocklist gate then lets every block by).
  AppendHandler(boost::asio::io_context& io_ctx, const StorageConfig& storage,
                const LimitsConfig& limits, const HeartbeatConfig& heartbeat,
                const WalletConfig& wallet, const SystemConfig& system_config,
                const StorageSyncConfig& storage_sync, relay::RelayClient& relay_client,
                storage::BlockStore& store, telemetry::MetricsCollector* metrics,
                std::shared_ptr<system::StorageEnforcementState> enforcement);
  AppendHandler(const AppendHandler&) = delete;
  AppendHandler& operator=(const AppendHandler&) = delete;

  // Checks the request and reserves the block's stream on the connection
  // (a second one for the same block is a CONFLICT), then reads the block's
  // state in its turn among the connection's changes to the block;
  // "append_ready" (or one error) follows from the store's completion.
  // Refusals are answered before it returns. The client need not wait for
  // "append_ready": chunks and a finish sent before it take their place
  // behind the opening (see handle_append_chunk, handle_append_finish); when
  // the opening is refused, its chunks go with it and a finish already sent
  // is answered STREAM_NOT_FOUND after the refusal.
  void handle_append_entries(Session session, const nlohmann::json& request, const State& state);
  // Takes the block's stream out of the connection, open or still opening;
  // a present "batch_id" must be the stream's (else STREAM_NOT_FOUND, and
  // the stream stays). It takes its turn among the connection's changes to
  // the block here, and is committed now, or, when the stream is still
  // opening, right after "append_ready": one "append_complete" or one error
  // reply follows.
  void handle_append_finish(Session session, const nlohmann::json& request, const State& state);
  // Checks the request and opens the batch; "append_batch_ready" (or one
  // error) follows once the store has reported every block.
  void handle_append_batch(Session session, const nlohmann::json& request, const State& state);
  // Takes the batch out of the connection, ready or not, takes its turns on
  // its blocks here and commits it now, or, when it is not ready yet, right
  // after "append_batch_ready" (when the opening fails instead, the finish
  // is answered BATCH_NOT_FOUND after its refusal): one
  // "append_batch_complete" or one error reply follows.
  void handle_append_batch_finish(Session session, const nlohmann::json& request,
                                  const State& state);

  // One "QELA" frame: its data_len bytes at `data` (valid during the call
  // only) join the block's stream (open, or still opening) when its offset
  // is the number of bytes received so far; a frame at any other offset
  // fails the stream (its finish answers INVALID_PAYLOAD with
  // "expected_offset" and "received_offset", and appends nothing). A frame
  // for a block with no stream is answered STREAM_NOT_FOUND; otherwise no
  // reply.
  void handle_append_chunk(Session session, const State& state, const protocol::ChunkFrame& frame,
                           const std::uint8_t* data);
  // One "QELR" frame: its bytes join the batch's record when its offset is
  // the record's length so far; a frame at any other offset fails the batch
  // (its finish answers INVALID_PAYLOAD with the record id and both offsets,
  // and appends nothing). A frame for a batch that is not open is answered
  // BATCH_NOT_FOUND and writes one line to standard error (at most
  // kStrayFrameLinesPerSecond a second, then a count of the lines left out);
  // otherwise no reply.
  void handle_record_chunk(Session session, const State& state, const protocol::ChunkFrame& frame,
                           const std::uint8_t* data);

  // A malformed "QELA" / "QELR" frame whose header named its block / batch
  // (the refusal is answered by the caller): the block's stream / the batch
  // fails with INVALID_PAYLOAD "malformed ... frame: <reason>", so its finish
  // is refused and appends nothing. Nothing when none is open. On the
  // connection's strand.
  static void fail_refused_append_chunk(const State& state, const protocol::ChunkFrame& head,
                                        const std::string& reason);
  static void fail_refused_record_chunk(const State& state, const protocol::ChunkFrame& head,
                                        const std::string& reason);

 private:
  void on_block_info(const Session& session, const State& state,
                     std::shared_ptr<AppendStream> stream,
                     const AppendEntriesRequest& request, const storage::BlockInfo& info);
  // Answers a refused opening: the stream leaves the connection (unless
  // another took its place) with what it kept, and a finish that waited for
  // it is answered too.
  static void refuse_opening(const Session& session, const State& state,
                             const std::shared_ptr<AppendStream>& stream,
                             const AppendEntriesRequest& request, protocol::ErrorCode code,
                             const nlohmann::json& details);
  // The finish's checks of what the stream received, then the commit.
  // `stream` is out of the connection's map.
  void finish_stream(Session session, std::shared_ptr<AppendStream> stream);
  void finish_batch(Session session, std::shared_ptr<AppendBatchStream> batch);
  ChunkSettings chunk_settings() const;

  // Set at construction; only read afterwards.
  const AppendSettings settings_;
  AppendServices services_;
  AppendStreamCommit stream_commit_;
  AppendBatchCommit batch_commit_;

  // A client can send stray frames as fast as it likes.
  telemetry::LineRateLimiter stray_record_chunk_lines_{"ws_session: QELR chunk for unknown batch",
                                                       kStrayFrameLinesPerSecond};
};

}  // namespace qel::business
