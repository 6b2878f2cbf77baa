#pragma once

// What happens to a binary WebSocket message once it is logged: decoded as
// one chunk frame, gated like a write batch, and handed with the
// connection's request state to the intake of its kind; or, when it is no
// frame a client sends, answered (and the stream it named failed).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "business/open_requests.h"
#include "business/request.h"
#include "business/session_state.h"
#include "business/session_state_handler.h"
#include "protocol/chunk_frame.h"
#include "protocol/error_code.h"
#include "transport/ws_session.h"

namespace qel::system {
class RuntimeControl;
}
namespace qel::telemetry {
class MetricsCollector;
class RequestLogger;
}  // namespace qel::telemetry
namespace qel::business {
class AppendHandler;
class WriteBatchHandler;
}

namespace qel::business {

// The intake of one frame kind. `data` points at frame.data_len bytes inside
// the received message, valid only during the call. The frame is a request
// of its own (business::Request, Kind::chunk_frame): a copy kept for a later
// refusal keeps it open, unanswered for the connection's close and in
// flight for a drain, until that refusal or the last copy goes (ok: a frame
// taken needs no reply). Runs on the session's strand; replies, if at all,
// are the intake's own.
using ChunkSink = std::function<void(std::shared_ptr<business::Request> frame_request,
                                     const std::shared_ptr<business::SessionState>& state,
                                     const protocol::ChunkFrame& frame,
                                     const std::uint8_t* data)>;

// A malformed frame whose header named its stream before the fault: the
// stream it was meant for fails, so its finish is refused instead of
// committing without the frame's bytes. `head` holds the kind and the ids
// that were read. The refusal itself is already answered; the sink sends
// nothing. Runs on the session's strand.
using RefusedFrameSink = std::function<void(const std::shared_ptr<business::SessionState>& state,
                                            const protocol::ChunkFrame& head,
                                            const protocol::FrameError& error)>;

// "QELW" frames go to write_chunk, "QELA" to append_chunk, "QELR" to
// record_chunk; malformed ones of each kind to refused_write, refused_append
// and refused_record. An empty sink drops its frames.
struct BinaryFrameSinks {
  ChunkSink write_chunk;
  ChunkSink append_chunk;
  ChunkSink record_chunk;
  RefusedFrameSink refused_write;
  RefusedFrameSink refused_append;
  RefusedFrameSink refused_record;
};

// The node's sinks: "QELW" frames to the write batch handler, "QELA" and
// "QELR" to the append handler, and malformed ones to the failure of the
// stream they named. Both handlers must outlive the sinks.
BinaryFrameSinks handler_frame_sinks(business::WriteBatchHandler& writes,
                                     business::AppendHandler& appends);

// Stateless between messages; safe to call for many sessions at once.
class BinaryFrameDispatch {
 public:
  struct Parts {
    // The connection's state by session id (null once it has closed).
    business::SessionStateLookup find_state;
    // Required; must outlive this object.
    std::shared_ptr<system::RuntimeControl> runtime_control;
    BinaryFrameSinks sinks;
    // Largest data length of one frame; a longer one is PAYLOAD_TOO_LARGE.
    std::uint64_t max_chunk_data_bytes = 0;
  };

  explicit BinaryFrameDispatch(Parts parts);

  // Handles one binary message, on the session's strand, as one request
  // (logged through `requests`, the connection's; null: a set of its own)
  // named for its frame kind ("QELW", "QELA", "QELR"; "binary" when no
  // kind could be read) with the ids its header named. Never throws.
  // - malformed: the decoder's error as an error reply (action "binary")
  //   naming what the header named before the fault (block_id; batch_id;
  //   the item as request_id; a record's id in details), connection left
  //   open; when it named a stream, the kind's refused sink fails it;
  // - a "QEL2" frame (the node only sends those): INVALID_PAYLOAD naming
  //   its batch and item;
  // - "QELW", "QELA", "QELR" while mutations are not admitted:
  //   SERVICE_UNAVAILABLE with the slot and its role, then close 1013 once
  //   the requests taken before are answered;
  // - no request state (connection closing): dropped without a reply;
  // - otherwise the frame's sink is called; the frame is one request and
  //   one mutation in flight until it is answered or let go of;
  // - an exception out of a sink: INTERNAL_ERROR, connection left open.
  void dispatch(const transport::WsSession::Pointer& session,
                const std::vector<std::uint8_t>& message,
                const std::shared_ptr<business::OpenRequests>& requests = nullptr) const;

  // Each may be null; neither is owned, and both must outlive every
  // request taken.
  const telemetry::RequestLogger* request_logger = nullptr;
  telemetry::MetricsCollector* metrics = nullptr;

 private:
  // Everything but the exception handling; may throw what a sink throws.
  void do_dispatch(const transport::WsSession::Pointer& session,
                   const std::vector<std::uint8_t>& message,
                   const std::shared_ptr<business::OpenRequests>& requests,
                   business::Request::Pointer& request) const;
  // Null for "QEL2".
  const ChunkSink* sink_for(protocol::FrameKind kind) const;
  const RefusedFrameSink* refused_sink_for(protocol::FrameKind kind) const;
  // Answers a malformed frame and fails the stream its header named.
  void refuse(business::Request& request, const protocol::FrameError& error) const;
  // `head`, when given, names the frame's stream in the reply.
  static nlohmann::json error_reply(protocol::ErrorCode code, nlohmann::json details,
                                    const protocol::ChunkFrame* head);
  static void reply_error(business::Request& request, protocol::ErrorCode code,
                          nlohmann::json details, const protocol::ChunkFrame* head = nullptr);

  // Set at construction.
  const Parts parts_;
};

}  // namespace qel::business
