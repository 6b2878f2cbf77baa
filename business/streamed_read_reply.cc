#include "business/streamed_read_reply.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "business/block_replies.h"
#include "protocol/base64.h"
#include "storage/open_body.h"
#include "telemetry/client_text.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::business {

namespace {

constexpr std::size_t kPieceChars = kPieceBodyBytes / 3 * 4;
static_assert(kPieceBodyBytes % 3 == 0, "pieces of the body encode without padding");
// The reply's fields around the body: ids, six hashes, counters, keys.
constexpr std::uint64_t kFrameBytes = 2048;

// What a stream reads from: the body, how far it went, and the text around.
struct ReplySource {
  ReadReplyFrame frame;
  std::shared_ptr<storage::OpenBody> body;
  std::string block_id;
  std::uint64_t offset = 0;
  bool started = false;
  std::shared_ptr<void> keep;

  transport::OutgoingStream::Piece next(std::string& piece) {
    piece.clear();
    if (!started) {
      started = true;
      piece.append(frame.head);
    }
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBodyBytes, body->size() - offset));
    // One buffer a thread: a piece's bytes are encoded as soon as read.
    thread_local std::vector<std::uint8_t> raw(kPieceBodyBytes);
    if (const int error = body->read_at(offset, raw.data(), length); error != 0) {
      telemetry::write_capped_stderr_line("rw_handlers: read of block",
                                         "rw_handlers: read of block " + telemetry::bounded_text(block_id) +
                                   " could not be sent: " + ::strerror(error));
      return transport::OutgoingStream::Piece::failed;
    }
    const std::size_t at = piece.size();
    piece.resize(at + (length + 2) / 3 * 4);
    protocol::base64_encode_to(raw.data(), length, piece.data() + at);
    offset += length;
    if (offset < body->size()) return transport::OutgoingStream::Piece::more;
    piece.append(frame.tail);
    return transport::OutgoingStream::Piece::last;
  }
};

}  // namespace

std::uint64_t streamed_read_reply_bytes() { return 2 * (kPieceChars + kFrameBytes); }

transport::OutgoingStream streamed_read_reply(const std::string& protocol,
                                              const std::string& block_id,
                                              const storage::ReadResult& result,
                                              std::shared_ptr<void> keep,
                                              boost::asio::any_io_executor filler) {
  auto source = std::make_shared<ReplySource>();
  source->frame = read_reply_frame(protocol, block_id, result);
  source->body = result.body;
  source->block_id = block_id;
  source->keep = std::move(keep);
  transport::OutgoingStream stream;
  // What the request log shows of a reply: its fields, the body cut as a
  // preview cuts every long string.
  std::uint8_t first[12] = {};
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(12, result.size));
  std::string opening(16, '\0');
  if (result.body->read_at(0, first, shown) == 0) {
    protocol::base64_encode_to(first, shown, opening.data());
    opening.resize((shown + 2) / 3 * 4);
  } else {
    opening.clear();
  }
  stream.preview = source->frame.head + opening + "..." + source->frame.tail;
  stream.filler = std::move(filler);
  stream.next = [source](std::string& piece) { return source->next(piece); };
  return stream;
}

}  // namespace qel::business
