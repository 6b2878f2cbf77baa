/*
 * Turns one binary message into a ChunkFrame or a FrameError in three steps: the magic picks a
 * parser, the parser walks the header through a HeaderReader, and finish_chunk_frame compares the
 * announced data size with the limit and the message. The two entry points that read the magic
 * share parse_frame and differ in message_length, which lets a header be judged before its data
 * has arrived. The data is never copied; header_size tells the caller where it starts. The frame
 * is filled field by field, so a refusal midway carries what was read.
 */
#include "protocol/chunk_frame_decoder.h"

#include <cstring>
#include <utility>

namespace qel::protocol {
namespace {

constexpr std::size_t kMagicSize = 4;

FrameError invalid(std::string message) {
  return FrameError{ErrorCode::INVALID_PAYLOAD, std::move(message), std::nullopt};
}

// A fault met once the magic was read: the refusal keeps the header so far.
FrameError invalid(std::string message, const ChunkFrame& head) {
  return FrameError{ErrorCode::INVALID_PAYLOAD, std::move(message), head};
}

// Big-endian: the first byte ends up highest, e.g. 00 00 01 02 at width 4 gives 258. Width must be
// at most 8, or the leading bytes are shifted out.
std::uint64_t read_be(const std::uint8_t* p, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

// Walks the header left to right; every read is checked against the end.
class HeaderReader {
 public:
  // Starts past the magic, so length must be at least 4. From then on position_ <= length_ holds,
  // and the unsigned subtractions in string() and has() depend on it.
  HeaderReader(const std::uint8_t* bytes, std::size_t length)
      : bytes_(bytes), length_(length), position_(kMagicSize) {}

  // False when the field is cut off.
  bool string(std::string& out) {
    std::size_t consumed = 0;
    // A cut-off field leaves out empty and position_ where it was, so the refusal's head holds an
    // empty id for it.
    out = read_u8_string(bytes_ + position_, length_ - position_, consumed);
    position_ += consumed;
    return consumed != 0;
  }

  bool has(std::size_t count) const { return length_ - position_ >= count; }

  // Only after has() said the bytes are there.
  std::uint64_t number(std::size_t width) {
    const auto value = read_be(bytes_ + position_, width);
    position_ += width;
    return value;
  }

  std::size_t position() const { return position_; }

 private:
  const std::uint8_t* bytes_;
  std::size_t length_;
  std::size_t position_;
};

// The tail shared by QELW, QEL2 and QELA: 64-bit offset, 32-bit data_len.
// `message_length` is the whole message's, of which `bytes` may hold only
// the first `length`.
FrameParseResult finish_offset_and_data_len(HeaderReader& reader, ChunkFrame frame,
                                            std::uint64_t message_length,
                                            std::uint64_t max_data_len) {
  // The 8 + 4 bytes are checked together before either number is read, so a cut tail leaves both
  // fields 0 in the refusal's head.
  if (!reader.has(12)) return invalid("truncated offset/data_len", frame);
  frame.offset = reader.number(8);
  frame.data_len = static_cast<std::uint32_t>(reader.number(4));
  frame.header_size = reader.position();
  return finish_chunk_frame(std::move(frame), message_length, max_data_len);
}

FrameParseResult parse_item_header(const std::uint8_t* bytes, std::size_t length,
                                   std::uint64_t message_length, FrameKind kind,
                                   std::uint64_t max_data_len) {
  ChunkFrame frame;
  frame.kind = kind;
  HeaderReader reader(bytes, length);
  if (!reader.string(frame.batch_id)) return invalid("truncated batch_id", frame);
  if (!reader.string(frame.item_id)) return invalid("truncated item_id", frame);
  return finish_offset_and_data_len(reader, std::move(frame), message_length, max_data_len);
}

FrameParseResult parse_append_frame(const std::uint8_t* bytes, std::size_t length,
                                    std::uint64_t message_length, std::uint64_t max_data_len) {
  ChunkFrame frame;
  frame.kind = FrameKind::AppendChunk;
  HeaderReader reader(bytes, length);
  if (!reader.string(frame.block_id)) return invalid("truncated block_id", frame);
  return finish_offset_and_data_len(reader, std::move(frame), message_length, max_data_len);
}

FrameParseResult parse_record_frame(const std::uint8_t* bytes, std::size_t length,
                                    std::uint64_t message_length, std::uint64_t max_data_len) {
  ChunkFrame frame;
  frame.kind = FrameKind::RecordChunk;
  HeaderReader reader(bytes, length);
  if (!reader.string(frame.batch_id)) return invalid("truncated batch_id", frame);
  if (!reader.string(frame.record_id)) return invalid("truncated record_id", frame);
  if (!reader.has(12)) return invalid("truncated record_len/offset/data_len", frame);
  // Three 32-bit fields, with record_len ahead of offset. Swapping these reads would still pass
  // has(12) and exchange the values silently.
  frame.record_len = static_cast<std::uint32_t>(reader.number(4));
  frame.offset = reader.number(4);
  frame.data_len = static_cast<std::uint32_t>(reader.number(4));
  frame.header_size = reader.position();
  return finish_chunk_frame(std::move(frame), message_length, max_data_len);
}

FrameParseResult parse_frame(const std::uint8_t* bytes, std::size_t length,
                             std::uint64_t message_length, std::uint64_t max_data_len) {
  if (length < kMagicSize) return invalid("buffer shorter than magic bytes");
  const auto kind = frame_kind_from_magic(bytes, length);
  if (!kind) return invalid("unknown magic bytes");
  switch (*kind) {
    case FrameKind::WriteChunk:
    case FrameKind::ReadChunk:
      return parse_item_header(bytes, length, message_length, *kind, max_data_len);
    case FrameKind::AppendChunk:
      return parse_append_frame(bytes, length, message_length, max_data_len);
    case FrameKind::RecordChunk:
      return parse_record_frame(bytes, length, message_length, max_data_len);
  }
  // Each FrameKind returns above; this gives the function a result for a value outside the enum.
  return invalid("unknown magic bytes");
}

}  // namespace

std::optional<FrameKind> frame_kind_from_magic(const std::uint8_t* bytes, std::size_t length) {
  if (length < kMagicSize) return std::nullopt;
  if (std::memcmp(bytes, "QELW", kMagicSize) == 0) return FrameKind::WriteChunk;
  if (std::memcmp(bytes, "QELA", kMagicSize) == 0) return FrameKind::AppendChunk;
  if (std::memcmp(bytes, "QELR", kMagicSize) == 0) return FrameKind::RecordChunk;
  if (std::memcmp(bytes, "QEL2", kMagicSize) == 0) return FrameKind::ReadChunk;
  return std::nullopt;
}

std::string read_u8_string(const std::uint8_t* bytes, std::size_t available,
                           std::size_t& consumed) {
  consumed = 0;
  if (available == 0) return {};
  const std::size_t size = bytes[0];
  // With 03 'a' 'b' 'c', available 4 gives "abc" and consumed 4; available 3 is less than 1 + 3,
  // so consumed stays 0. The sum is at most 256 and cannot wrap.
  if (available < 1 + size) return {};
  consumed = 1 + size;
  return std::string(reinterpret_cast<const char*>(bytes + 1), size);
}

// Takes the kind from the caller and does not compare the magic; bytes must still start with those
// four bytes, which are skipped.
FrameParseResult parse_item_frame(const std::uint8_t* bytes, std::size_t length, FrameKind kind,
                                  std::uint64_t max_data_len) {
  return parse_item_header(bytes, length, length, kind, max_data_len);
}

FrameParseResult finish_chunk_frame(ChunkFrame frame, std::size_t length,
                                    std::uint64_t max_data_len) {
  // A data_len equal to the limit passes. An oversized chunk gets PAYLOAD_TOO_LARGE even when its
  // data is missing too, because the length is tested only afterwards.
  if (frame.data_len > max_data_len) {
    return FrameError{ErrorCode::PAYLOAD_TOO_LARGE,
                      "chunk data_len " + std::to_string(frame.data_len) + " exceeds max " +
                          std::to_string(max_data_len),
                      frame};
  }
  // At most 4 + 2 * 256 + 12 header bytes plus a 32-bit length: no overflow.
  const std::uint64_t needed = frame.header_size + frame.data_len;
  // A QELW frame with ids "b1" and "i1" has a header of 4 + 3 + 3 + 12 = 22 bytes; with data_len
  // 10, needed is 32. A length of 30 is refused here as "need 32, have 30", and 33 below as "1
  // bytes past data_len 10".
  if (length < needed) {
    return invalid("buffer too short: need " + std::to_string(needed) + ", have " +
                       std::to_string(length),
                   frame);
  }
  // Bytes past data_len belong to no offset: taking the frame would keep a
  // part of what the client sent and drop the rest without a word.
  if (length > needed) {
    return invalid(std::to_string(length - needed) + " bytes past data_len " +
                       std::to_string(frame.data_len),
                   frame);
  }
  return frame;
}

FrameParseResult parse_binary_frame(const std::uint8_t* bytes, std::size_t length,
                                    std::uint64_t max_data_len) {
  return parse_frame(bytes, length, length, max_data_len);
}

// Reads are bounded by length alone; message_length is only compared with the size the header
// announces.
FrameParseResult parse_frame_head(const std::uint8_t* bytes, std::size_t length,
                                  std::uint64_t message_length, std::uint64_t max_data_len) {
  return parse_frame(bytes, length, message_length, max_data_len);
}

}  // namespace qel::protocol
