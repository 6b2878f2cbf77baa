#pragma once

// What happens to a binary WebSocket message once it is logged: decoded as
// one chunk frame, gated like a write batch, and handed with the
// connection's request state to the intake of its kind.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "business/session_state.h"
#include "business/session_state_handler.h"
#include "protocol/chunk_frame.h"
#include "protocol/error_code.h"
#include "transport/ws_session.h"

namespace qel::system {
class RuntimeControl;
}

namespace qel::app {

// The intake of one frame kind. `data` points at frame.data_len bytes inside
// the received message, valid only during the call. The session pointer
// does not keep the frame counted in flight, so it may be kept for later
// replies (as a weak pointer in anything that outlives the request). Runs
// on the session's strand; replies, if at all, are the intake's own.
using ChunkSink = std::function<void(std::shared_ptr<transport::WsSession> session,
                                     const std::shared_ptr<business::SessionState>& state,
                                     const protocol::ChunkFrame& frame,
                                     const std::uint8_t* data)>;

// "QELW" frames go to write_chunk, "QELA" to append_chunk, "QELR" to
// record_chunk. An empty sink drops its frames.
struct BinaryFrameSinks {
  ChunkSink write_chunk;
  ChunkSink append_chunk;
  ChunkSink record_chunk;
};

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

  // Handles one binary message, on the session's strand. Never throws.
  // - malformed: the decoder's error as an error reply (action "binary"),
  //   connection left open;
  // - "QELW", "QELA", "QELR" while mutations are not admitted:
  //   SERVICE_UNAVAILABLE with the slot and its role, then close 1013;
  // - no request state (connection closing), or a "QEL2" frame (the node
  //   only sends those): dropped without a reply;
  // - otherwise the frame's sink is called, counted as one request and one
  //   mutation in flight until it returns;
  // - an exception out of a sink: INTERNAL_ERROR, connection left open.
  void dispatch(const transport::WsSession::Pointer& session,
                const std::vector<std::uint8_t>& message) const;

 private:
  // Everything but the exception handling; may throw what a sink throws.
  void do_dispatch(const transport::WsSession::Pointer& session,
                   const std::vector<std::uint8_t>& message) const;
  // Null for "QEL2".
  const ChunkSink* sink_for(protocol::FrameKind kind) const;
  static void reply_error(const transport::WsSession::Pointer& session, protocol::ErrorCode code,
                          const nlohmann::json& details);

  // Set at construction.
  const Parts parts_;
};

}  // namespace qel::app
