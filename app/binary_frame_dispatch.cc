/*
 * Turns one binary WebSocket message into a call of the intake for its frame kind, or into an
 * error reply. The path is: parse, choose a sink by kind, get admission from the runtime control,
 * look up the connection's request state, then call the sink with a pointer into the message. A
 * frame the decoder refuses takes a side path: the client gets the error, and if the decoded head
 * names a stream, a second set of sinks is told about the refusal. The function at the top binds
 * both sets to the write and append handlers.
 */
#include "app/binary_frame_dispatch.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "business/append_handler.h"
#include "business/write_batch_handler.h"
#include "protocol/chunk_frame_decoder.h"
#include "protocol/error_response.h"
#include "system/runtime_control.h"
#include "telemetry/log_line.h"

namespace qel::app {

// The three chunk sinks capture the handlers by reference, so both handlers must outlive the
// returned sinks and every copy of them. The refusal sinks capture nothing, because they call
// static functions that work on the session state alone.
BinaryFrameSinks handler_frame_sinks(business::WriteBatchHandler& writes,
                                     business::AppendHandler& appends) {
  using State = std::shared_ptr<business::SessionState>;
  using Session = std::shared_ptr<transport::WsSession>;
  // The list is positional and has to follow the field order of the struct. Sinks of the same
  // group have the same signature, so two swapped entries would still compile and send frames to
  // the wrong intake.
  return {
      [&writes](Session session, const State& state, const protocol::ChunkFrame& frame,
                const std::uint8_t* data) {
        writes.handle_chunk(std::move(session), state, frame, data);
      },
      [&appends](Session session, const State& state, const protocol::ChunkFrame& frame,
                 const std::uint8_t* data) {
        appends.handle_append_chunk(std::move(session), state, frame, data);
      },
      [&appends](Session session, const State& state, const protocol::ChunkFrame& frame,
                 const std::uint8_t* data) {
        appends.handle_record_chunk(std::move(session), state, frame, data);
      },
      [](const State& state, const protocol::ChunkFrame& head, const protocol::FrameError& error) {
        business::WriteBatchHandler::fail_refused_chunk(state, head, error.message);
      },
      [](const State& state, const protocol::ChunkFrame& head, const protocol::FrameError& error) {
        business::AppendHandler::fail_refused_append_chunk(state, head, error.message);
      },
      [](const State& state, const protocol::ChunkFrame& head, const protocol::FrameError& error) {
        business::AppendHandler::fail_refused_record_chunk(state, head, error.message);
      }};
}

BinaryFrameDispatch::BinaryFrameDispatch(Parts parts) : parts_(std::move(parts)) {}

void BinaryFrameDispatch::dispatch(const transport::WsSession::Pointer& session,
                                   const std::vector<std::uint8_t>& message) const {
  // An exception out of here would end the connection in the session's
  // read loop; the client gets an answer instead.
  try {
    do_dispatch(session, message);
  } catch (const std::exception& e) {
    // Logged before the reply is attempted, so the cause reaches stderr even when the reply does
    // not reach the client.
    telemetry::write_stderr_line(std::string("ws on_binary exception: ") + e.what());
    reply_error(session, protocol::ErrorCode::INTERNAL_ERROR, {{"reason", e.what()}});
  } catch (...) {
    telemetry::write_stderr_line("ws on_binary unknown exception");
    reply_error(session, protocol::ErrorCode::INTERNAL_ERROR, {{"reason", "internal error"}});
  }
}

void BinaryFrameDispatch::do_dispatch(const transport::WsSession::Pointer& session,
                                      const std::vector<std::uint8_t>& message) const {
  const protocol::FrameParseResult parsed =
      protocol::parse_binary_frame(message.data(), message.size(), parts_.max_chunk_data_bytes);
  if (const auto* error = std::get_if<protocol::FrameError>(&parsed)) {
    return refuse(session, *error);
  }
  const auto& frame = std::get<protocol::ChunkFrame>(parsed);
  const ChunkSink* sink = sink_for(frame.kind);
  // Tested before admission, so a frame kind that clients may not send gets INVALID_PAYLOAD even
  // during a drain and is not counted as in flight.
  if (sink == nullptr) {
    return reply_error(session, protocol::ErrorCode::INVALID_PAYLOAD,
                       {{"reason", "QEL2 frames go from the node to clients only"}}, &frame);
  }

  // Admission and counting in one step, so a drain cannot release the
  // writer lock between them. Held only until the sink returns: the sink's
  // later work does not keep a drain waiting.
  const std::shared_ptr<void> in_flight = parts_.runtime_control->try_start_binary();
  // A null token means that mutations are not admitted now. The frame is answered with its own
  // ids, and then the connection is closed.
  if (!in_flight) {
    const system::RuntimeControl& control = *parts_.runtime_control;
    reply_error(session, protocol::ErrorCode::SERVICE_UNAVAILABLE,
                {{"reason", "slot_not_accepting_mutations"},
                 {"slot", control.slot()},
                 {"slot_role", control.state()}},
                &frame);
    // Replies to what the client sent before still go out first.
    const auto code = protocol::ErrorCode::SERVICE_UNAVAILABLE;
    return session->close_when_answered(protocol::error_code_close_code(code),
                                        std::string(protocol::error_code_name(code)));
  }

  // The token is already held during this lookup and is released by the early return. With the
  // state gone the connection is closing, so no reply is sent.
  const std::shared_ptr<business::SessionState> state = parts_.find_state(session->id());
  if (!state) return;
  // The sink is tested first because calling an empty std::function throws std::bad_function_call.
  // The data pointer skips the header without a copy: with a header_size of 40 the data starts at
  // byte 40 of the message.
  if (*sink) (*sink)(session, state, frame, message.data() + frame.header_size);
}

// The client gets its reply in every case; telling the stream's owner needs more. It is skipped
// when no head was decoded, when the head names no stream, when the kind has no refusal sink or
// when the session state is gone. The runtime control is not asked, so a refused frame is treated
// the same way during a drain.
void BinaryFrameDispatch::refuse(const transport::WsSession::Pointer& session,
                                 const protocol::FrameError& error) const {
  const protocol::ChunkFrame* head = error.head ? &*error.head : nullptr;
  reply_error(session, error.code, {{"reason", error.message}}, head);
  if (head == nullptr) return;
  // Append streams are known by their block id, the other kinds by their batch id. An append head
  // with a batch id but an empty block id therefore counts as naming no stream.
  const bool names_stream =
      head->kind == protocol::FrameKind::AppendChunk ? !head->block_id.empty()
                                                      : !head->batch_id.empty();
  const RefusedFrameSink* sink = refused_sink_for(head->kind);
  if (!names_stream || sink == nullptr || !*sink) return;
  const std::shared_ptr<business::SessionState> state = parts_.find_state(session->id());
  if (state) (*sink)(state, *head, error);
}

// Returns a pointer into parts_, which does not change after construction, so it stays valid as
// long as this object does.
const RefusedFrameSink* BinaryFrameDispatch::refused_sink_for(protocol::FrameKind kind) const {
  switch (kind) {
    case protocol::FrameKind::WriteChunk:
      return &parts_.sinks.refused_write;
    case protocol::FrameKind::AppendChunk:
      return &parts_.sinks.refused_append;
    case protocol::FrameKind::RecordChunk:
      return &parts_.sinks.refused_record;
    case protocol::FrameKind::ReadChunk:
      break;
  }
  return nullptr;
}

// Null means that the kind is not accepted and leads to an error reply. A pointer to an empty sink
// is a different case: such a frame is admitted and then dropped silently. There is no default
// label, so a compiler that checks switches over enums can point out a kind added later.
const ChunkSink* BinaryFrameDispatch::sink_for(protocol::FrameKind kind) const {
  switch (kind) {
    case protocol::FrameKind::WriteChunk:
      return &parts_.sinks.write_chunk;
    case protocol::FrameKind::AppendChunk:
      return &parts_.sinks.append_chunk;
    case protocol::FrameKind::RecordChunk:
      return &parts_.sinks.record_chunk;
    case protocol::FrameKind::ReadChunk:
      break;
  }
  return nullptr;
}

// Repeats the ids of the frame so that the client can tell which request failed; without a head
// they are passed as empty strings. The record id has no argument of its own in the response call
// and travels in the details, which are taken by value because they are extended here.
void BinaryFrameDispatch::reply_error(const transport::WsSession::Pointer& session,
                                      protocol::ErrorCode code, nlohmann::json details,
                                      const protocol::ChunkFrame* head) {
  // A named string lets both branches of the conditionals below be lvalues, so choosing an id
  // copies nothing.
  static const std::string none;
  if (head != nullptr && !head->record_id.empty()) details["record_id"] = head->record_id;
  session->send_text(protocol::make_error_response(code, "binary", head ? head->block_id : none,
                                                   head ? head->item_id : none,
                                                   head ? head->batch_id : none, details, "v3")
                         .dump());
}

}  // namespace qel::app
