// Any binary message: the decoder must stay inside the buffer (the address
// sanitizer watches), and a frame it accepts must describe data that ends
// the message exactly and is under the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "protocol/chunk_frame_decoder.h"
#include "protocol/chunk_frame_encoder.h"

namespace {

constexpr std::uint64_t kMaxDataLen = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::protocol;
  const auto result = parse_binary_frame(data, size, kMaxDataLen);
  const auto* frame = std::get_if<ChunkFrame>(&result);
  if (frame == nullptr) {
    const auto& error = std::get<FrameError>(result);
    if (error.code != ErrorCode::INVALID_PAYLOAD && error.code != ErrorCode::PAYLOAD_TOO_LARGE) {
      std::abort();
    }
    return 0;
  }
  if (frame->data_len > kMaxDataLen) std::abort();
  if (frame->header_size + frame->data_len != size) std::abort();
  if (frame->kind == FrameKind::ReadChunk) {
    // The encoder must reproduce what the decoder read, byte for byte.
    const auto encoded = encode_read_chunk_frame(frame->batch_id, frame->item_id, frame->offset,
                                                 data + frame->header_size, frame->data_len);
    if (encoded.size() != frame->header_size + frame->data_len) std::abort();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] != data[i]) std::abort();
    }
  }
  return 0;
}
