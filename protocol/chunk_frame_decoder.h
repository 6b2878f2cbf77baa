#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/chunk_frame.h"

namespace qel::protocol {

// Decodes one binary message. Reads only [bytes, bytes + length); every
// malformed input is a FrameError, never an exception:
//   INVALID_PAYLOAD "buffer shorter than magic bytes" / "unknown magic bytes"
//   INVALID_PAYLOAD "truncated <field>" for a header cut short
//   PAYLOAD_TOO_LARGE "chunk data_len N exceeds max M" when data_len > max
//   INVALID_PAYLOAD "buffer too short: need N, have L" when data is missing
//   INVALID_PAYLOAD "N bytes past data_len D" when the message is longer
// Every error past the magic carries the header read so far (FrameError::
// head). Pure; any thread.
FrameParseResult parse_binary_frame(const std::uint8_t* bytes, std::size_t length,
                                    std::uint64_t max_data_len);

// The same for a message of `message_length` bytes of which only the first
// `length` are at `bytes` (a message still arriving): its header must lie
// within them; the data (and that nothing follows it) is checked against
// `message_length`.
FrameParseResult parse_frame_head(const std::uint8_t* bytes, std::size_t length,
                                  std::uint64_t message_length, std::uint64_t max_data_len);

// The kind named by the first four bytes; nullopt when length < 4 or the
// magic is none of "QELW", "QELA", "QELR", "QEL2" (case matters).
std::optional<FrameKind> frame_kind_from_magic(const std::uint8_t* bytes, std::size_t length);

// Reads one string field (a length byte, then that many bytes). Sets
// consumed to 1 + the length, or to 0 when the field does not fit in
// available (the only sign of truncation: an empty string consumes 1).
std::string read_u8_string(const std::uint8_t* bytes, std::size_t available,
                           std::size_t& consumed);

// The header shared by QELW and QEL2 (kind WriteChunk or ReadChunk):
// batch_id, item_id, 64-bit offset, 32-bit data_len.
FrameParseResult parse_item_frame(const std::uint8_t* bytes, std::size_t length, FrameKind kind,
                                  std::uint64_t max_data_len);

// The size checks common to all kinds, once the header is read: the limit
// first, then that length holds the data and nothing after it.
FrameParseResult finish_chunk_frame(ChunkFrame frame, std::size_t length,
                                    std::uint64_t max_data_len);

}  // namespace qel::protocol
