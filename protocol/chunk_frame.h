#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/error_code.h"

namespace qel::protocol {

// The four binary frame kinds, by their magic.
enum class FrameKind : std::uint8_t {
  WriteChunk = 0,   // "QELW", client to node
  AppendChunk = 1,  // "QELA", client to node
  RecordChunk = 2,  // "QELR", client to node
  ReadChunk = 3,    // "QEL2", node to client
};

// One decoded frame. It owns its id strings only: the data stays in the
// received message at [header_size, header_size + data_len).
struct ChunkFrame {
  FrameKind kind = FrameKind::WriteChunk;
  std::string batch_id;   // QELW, QEL2, QELR
  std::string item_id;    // QELW, QEL2
  std::string block_id;   // QELA
  std::string record_id;  // QELR
  std::uint64_t offset = 0;  // QELR's 32-bit offset is widened
  std::uint32_t data_len = 0;
  std::uint32_t record_len = 0;  // QELR only
  std::uint64_t header_size = 0;
};

// Why a frame was refused: INVALID_PAYLOAD or PAYLOAD_TOO_LARGE, with the
// text sent back as the reply's "reason". `head` is the header as far as it
// was read before the fault (its kind and the ids that fit whole), so the
// refusal can name and fail the stream the frame was meant for; null when
// the magic itself was not one of the four.
struct FrameError {
  ErrorCode code = ErrorCode::INVALID_PAYLOAD;
  std::string message;
  std::optional<ChunkFrame> head;
};

using FrameParseResult = std::variant<ChunkFrame, FrameError>;

}  // namespace qel::protocol
