#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::protocol {

// Longest id a frame's one length byte can announce.
inline constexpr std::size_t kMaxFrameStringSize = 255;

// Builds one "QEL2" read-batch data frame: magic, batch_id and item_id
// fields, 64-bit offset, 32-bit data_length, data; allocated once at its
// final size (18 + ids + data_length bytes). Returns an empty vector, and
// no frame, when an id is longer than 255 bytes: a length byte that
// disagrees with its string would corrupt every field after it.
// Pure; any thread.
std::vector<std::uint8_t> encode_read_chunk_frame(const std::string& batch_id,
                                                  const std::string& item_id,
                                                  std::uint64_t offset,
                                                  const std::uint8_t* data,
                                                  std::uint32_t data_length);

// The same for the whole vector; also empty when data holds more than
// 2^32-1 bytes, which data_len cannot announce.
std::vector<std::uint8_t> encode_read_chunk_frame(const std::string& batch_id,
                                                  const std::string& item_id,
                                                  std::uint64_t offset,
                                                  const std::vector<std::uint8_t>& data);

// Appends one string field (length byte, then the bytes). Returns false and
// appends nothing when text is longer than 255 bytes.
bool append_u8_string(std::vector<std::uint8_t>& buffer, std::string_view text);

}  // namespace qel::protocol
