/*
 * Turns one binary WebSocket message into one tracked request and routes it by frame kind.
 * dispatch wraps do_dispatch, which parses the frame, passes the mutation gate, looks up the
 * connection's state and calls the sink for the kind. A malformed frame is answered first, and
 * then the stream named in its header is failed through a separate set of sinks. The request is
 * created at a different point on each path but is shared with dispatch, so an exception can still
 * be answered exactly once.
 */
#include "business/binary_frame_dispatch.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "business/append_handler.h"
#include "business/mutation_gate_refusal.h"
#include "business/request_factory.h"
#include "business/write_batch_handler.h"
#include "protocol/chunk_frame_decoder.h"
#include "protocol/error_response.h"
#include "system/runtime_control.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::business {

BinaryFrameSinks handler_frame_sinks(business::WriteBatchHandler& writes,
                                     business::AppendHandler& appends) {
  using State = std::shared_ptr<business::SessionState>;
  using Session = std::shared_ptr<business::Request>;
  // The initialisers are matched to the fields of BinaryFrameSinks by position. The first three
  // share one type, as do the last three, so swapping two would still compile and send frames to
  // the wrong intake. The refused sinks capture nothing because they call static functions.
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

namespace {

// Names the request in its trace. A null head means the fault came before the header could be
// read, so no kind is known.
std::string frame_action(const protocol::ChunkFrame* head) {
  if (head == nullptr) return "binary";
  switch (head->kind) {
    case protocol::FrameKind::WriteChunk:
      return "QELW";
    case protocol::FrameKind::AppendChunk:
      return "QELA";
    case protocol::FrameKind::RecordChunk:
      return "QELR";
    case protocol::FrameKind::ReadChunk:
      return "QEL2";
  }
  return "binary";
}

}  // namespace

void BinaryFrameDispatch::dispatch(const transport::WsSession::Pointer& session,
                                   const std::vector<std::uint8_t>& message,
                                   const std::shared_ptr<business::OpenRequests>& requests) const {
  // Lives outside the try block so that the handlers below can see whether a request was taken and
  // answered. If the exception came before that, it stays null and the failure is only logged.
  business::Request::Pointer request;
  // An exception out of here would end the connection in the session's
  // read loop; the client gets an answer instead.
  try {
    do_dispatch(session, message, requests, request);
  } catch (const std::exception& e) {
    telemetry::write_capped_stderr_line("ws on_binary exception",
                                         std::string("ws on_binary exception: ") + e.what());
    // A refusal already on its way is the frame's one answer.
    if (request && !request->answered()) {
      reply_error(*request, protocol::ErrorCode::INTERNAL_ERROR, {{"reason", e.what()}});
    }
  } catch (...) {
    telemetry::write_capped_stderr_line("ws on_binary exception", "ws on_binary unknown exception");
    if (request && !request->answered()) {
      reply_error(*request, protocol::ErrorCode::INTERNAL_ERROR, {{"reason", "internal error"}});
    }
  }
}

void BinaryFrameDispatch::do_dispatch(const transport::WsSession::Pointer& session,
                                      const std::vector<std::uint8_t>& message,
                                      const std::shared_ptr<business::OpenRequests>& requests,
                                      business::Request::Pointer& request) const {
  // A malformed frame is a value here, not an exception: the result holds either a frame or an
  // error.
  const protocol::FrameParseResult parsed =
      protocol::parse_binary_frame(message.data(), message.size(), parts_.max_chunk_data_bytes);
  const auto* error = std::get_if<protocol::FrameError>(&parsed);
  // Points into `parsed` in both cases, so it must not outlive this call. For an error it may be
  // partly filled, or null when nothing was read.
  const protocol::ChunkFrame* head =
      error ? (error->head ? &*error->head : nullptr) : &std::get<protocol::ChunkFrame>(parsed);
  // Each path calls this once, before it answers. Refused frames pass nullptr and so never count
  // as mutations in flight.
  const auto take = [&](std::shared_ptr<void> in_flight) {
    protocol::RequestIds ids;
    if (head != nullptr) ids = {head->block_id, head->item_id, head->batch_id};
    // Built before the ids are moved into the request below, since it still reads one of them.
    telemetry::RequestTrace trace(frame_action(head), session->id(), ids.request_id);
    request = RequestFactory{request_logger, metrics}.take(
        session, requests, std::move(trace), std::move(ids), Request::Kind::chunk_frame,
        std::move(in_flight));
  };
  // Comes before the gate, so a malformed frame gets the decoder's error even while mutations are
  // not admitted.
  if (error != nullptr) {
    take(nullptr);
    return refuse(*request, *error);
  }
  const auto& frame = *head;
  const ChunkSink* sink = sink_for(frame.kind);
  // Null means a kind that no client may send. An empty sink is a different case: its pointer is
  // valid, and the frame is dropped quietly at the end.
  if (sink == nullptr) {
    take(nullptr);
    return reply_error(*request, protocol::ErrorCode::INVALID_PAYLOAD,
                       {{"reason", "QEL2 frames go from the node to clients only"}}, &frame);
  }

  // Admission and counting in one step, so a drain cannot release the
  // writer lock between them. Held until the frame is answered or let go
  // of.
  std::shared_ptr<void> in_flight = parts_.runtime_control->try_start_binary();
  if (!in_flight) {
    take(nullptr);
    return refuse_by_gate(*request, error_reply(protocol::ErrorCode::SERVICE_UNAVAILABLE,
                                                gate_refusal_details(*parts_.runtime_control),
                                                &frame));
  }
  // The count now belongs to the request, so a sink that keeps a copy of the request also keeps
  // the mutation in flight.
  take(std::move(in_flight));

  const std::shared_ptr<business::SessionState> state = parts_.find_state(session->id());
  // Returning lets go of the request, and its in-flight count with it.
  if (!state) return;
  // The request is copied into the sink, not moved, so dispatch can still ask whether it was
  // answered if the sink throws. The data begins right after the header.
  if (*sink) (*sink)(request, state, frame, message.data() + frame.header_size);
}

void BinaryFrameDispatch::refuse(business::Request& request,
                                 const protocol::FrameError& error) const {
  const protocol::ChunkFrame* head = error.head ? &*error.head : nullptr;
  // The reply goes first, so an exception while failing the stream finds the request answered and
  // sends nothing more.
  reply_error(request, error.code, {{"reason", error.message}}, head);
  if (head == nullptr) return;
  // An append stream is known by its block id, the other kinds by their batch id. An append frame
  // whose header broke off before the block id is therefore answered, but fails no stream.
  const bool names_stream =
      head->kind == protocol::FrameKind::AppendChunk ? !head->block_id.empty()
                                                      : !head->batch_id.empty();
  const RefusedFrameSink* sink = refused_sink_for(head->kind);
  if (!names_stream || sink == nullptr || !*sink) return;
  const std::shared_ptr<business::SessionState> state = parts_.find_state(request.id());
  // With the connection's state gone there is no stream left to fail.
  if (state) (*sink)(state, *head, error);
}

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
  // Reached for a read chunk, which belongs to no stream the client is sending.
  return nullptr;
}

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

nlohmann::json BinaryFrameDispatch::error_reply(protocol::ErrorCode code, nlohmann::json details,
                                               const protocol::ChunkFrame* head) {
  // Stands in for each id when there is no head; static, so it is built once and not for each
  // reply.
  static const std::string none;
  // The record id goes into the details because the reply has no argument of its own for it,
  // unlike the block, item and batch ids.
  if (head != nullptr && !head->record_id.empty()) details["record_id"] = head->record_id;
  return protocol::make_error_response(code, "binary", head ? head->block_id : none,
                                       head ? head->item_id : none,
                                       head ? head->batch_id : none, details, "v3");
}

void BinaryFrameDispatch::reply_error(business::Request& request, protocol::ErrorCode code,
                                      nlohmann::json details, const protocol::ChunkFrame* head) {
  // Passes one code to both the refusal and the reply body, so what is recorded and what the
  // client reads agree.
  request.refuse(code, error_reply(code, std::move(details), head));
}

}  // namespace qel::business
