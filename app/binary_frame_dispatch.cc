#include "app/binary_frame_dispatch.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "protocol/chunk_frame_decoder.h"
#include "protocol/error_response.h"
#include "system/runtime_control.h"
#include "telemetry/log_line.h"

namespace qel::app {

BinaryFrameDispatch::BinaryFrameDispatch(Parts parts) : parts_(std::move(parts)) {}

void BinaryFrameDispatch::dispatch(const transport::WsSession::Pointer& session,
                                   const std::vector<std::uint8_t>& message) const {
  // An exception out of here would end the connection in the session's
  // read loop; the client gets an answer instead.
  try {
    do_dispatch(session, message);
  } catch (const std::exception& e) {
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
    return reply_error(session, error->code, {{"reason", error->message}});
  }
  const auto& frame = std::get<protocol::ChunkFrame>(parsed);
  const ChunkSink* sink = sink_for(frame.kind);
  if (sink == nullptr) return;  // "QEL2": the node only sends those

  // Admission and counting in one step, so a drain cannot release the
  // writer lock between them. Held only until the sink returns: the sink's
  // later work does not keep a drain waiting.
  const std::shared_ptr<void> in_flight = parts_.runtime_control->try_start_binary();
  if (!in_flight) {
    const system::RuntimeControl& control = *parts_.runtime_control;
    reply_error(session, protocol::ErrorCode::SERVICE_UNAVAILABLE,
                {{"reason", "slot_not_accepting_mutations"},
                 {"slot", control.slot()},
                 {"slot_role", control.state()}});
    const auto code = protocol::ErrorCode::SERVICE_UNAVAILABLE;
    return session->close(protocol::error_code_close_code(code),
                          std::string(protocol::error_code_name(code)));
  }

  const std::shared_ptr<business::SessionState> state = parts_.find_state(session->id());
  if (!state) return;
  if (*sink) (*sink)(session, state, frame, message.data() + frame.header_size);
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

void BinaryFrameDispatch::reply_error(const transport::WsSession::Pointer& session,
                                      protocol::ErrorCode code, const nlohmann::json& details) {
  session->send_text(protocol::make_error_response(code, "binary", "", "", "", details, "v3").dump());
}

}  // namespace qel::app
