/*
 * Builds a frame in one byte vector, in wire order: magic, two length-prefixed ids, offset, data
 * length, data. Sizes are checked before the first byte is written, and a real frame has at least
 * 18 bytes, so an empty result can only mean refusal.
 */
#include "protocol/chunk_frame_encoder.h"

#include <limits>

namespace qel::protocol {
namespace {

void append_be(std::vector<std::uint8_t>& buffer, std::uint64_t value, int width) {
  // Highest byte first: 258 at width 4 goes out as 00 00 01 02. shift must be signed, since the
  // loop ends when it drops below 0.
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    buffer.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

bool append_u8_string(std::vector<std::uint8_t>& buffer, std::string_view text) {
  if (text.size() > kMaxFrameStringSize) return false;
  buffer.push_back(static_cast<std::uint8_t>(text.size()));
  buffer.insert(buffer.end(), text.begin(), text.end());
  return true;
}

std::vector<std::uint8_t> encode_read_chunk_frame(const std::string& batch_id,
                                                  const std::string& item_id,
                                                  std::uint64_t offset,
                                                  const std::uint8_t* data,
                                                  std::uint32_t data_length) {
  // Both ids are tested here because the results of append_u8_string below are ignored.
  if (batch_id.size() > kMaxFrameStringSize || item_id.size() > kMaxFrameStringSize) return {};
  std::vector<std::uint8_t> frame;
  // 18 is 4 magic bytes, 2 length bytes, 8 of offset and 4 of data length.
  frame.reserve(18 + batch_id.size() + item_id.size() + data_length);
  frame.insert(frame.end(), {'Q', 'E', 'L', '2'});
  append_u8_string(frame, batch_id);
  append_u8_string(frame, item_id);
  append_be(frame, offset, 8);
  append_be(frame, data_length, 4);
  if (data_length > 0) frame.insert(frame.end(), data, data + data_length);
  return frame;
}

std::vector<std::uint8_t> encode_read_chunk_frame(const std::string& batch_id,
                                                  const std::string& item_id,
                                                  std::uint64_t offset,
                                                  const std::vector<std::uint8_t>& data) {
  // Must precede the cast below, which would turn 2^32 + 5 into 5.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  return encode_read_chunk_frame(batch_id, item_id, offset, data.data(),
                                 static_cast<std::uint32_t>(data.size()));
}

}  // namespace qel::protocol
