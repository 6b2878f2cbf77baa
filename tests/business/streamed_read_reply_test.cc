#include "business/streamed_read_reply.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "business/block_replies.h"
#include "storage/open_body.h"
#include "tests/storage/temp_dir.h"

namespace qel::business {
namespace {

using Piece = transport::OutgoingStream::Piece;

storage::Bytes body_of(std::size_t size) {
  storage::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return bytes;
}

class StreamedReadReply : public ::testing::Test {
 protected:
  // The read of a block of `size` bytes, its body written to a file and
  // held open.
  storage::ReadResult opened(const storage::Bytes& bytes) {
    const auto path = dir_.path() / ("body" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    storage::ReadResult result;
    result.ok = true;
    result.size = bytes.size();
    result.free_bytes = 77;
    result.manifest.head_hash = std::string(64, 'a');
    result.manifest.content_hash = "b\"quoted\"";
    result.manifest.generation = 4;
    result.manifest.last_commit_id = "commit";
    int error = 0;
    result.body = storage::OpenBody::open(path, storage::FileOps::posix(), error);
    EXPECT_NE(result.body, nullptr) << error;
    return result;
  }

  // Every piece of `stream` joined, or "" once one fails; the pieces'
  // largest size into `largest`.
  static std::string drain(transport::OutgoingStream& stream, std::size_t& largest,
                           Piece& ended) {
    std::string text;
    std::string piece;
    largest = 0;
    for (;;) {
      ended = stream.next(piece);
      if (ended == Piece::failed) return {};
      largest = std::max(largest, piece.size());
      text += piece;
      if (ended == Piece::last) return text;
    }
  }

  storage::test::TempDir dir_;
  int files_ = 0;
};

// The pieces joined are the reply built whole, byte for byte, at every
// boundary of a piece and every padding of the base64; no piece is larger
// than a piece's share of the room.
TEST_F(StreamedReadReply, PiecesJoinedAreTheWholeReplyText) {
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{2}, kPieceBodyBytes - 1, kPieceBodyBytes, kPieceBodyBytes + 1,
        3 * kPieceBodyBytes + 2, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const storage::Bytes bytes = body_of(size);
    storage::ReadResult streamed = opened(bytes);
    storage::ReadResult whole = streamed;
    whole.body = nullptr;
    whole.data = bytes;
    bool kept_alive = false;
    {
      auto keep = std::shared_ptr<bool>(&kept_alive, [](bool* flag) { *flag = true; });
      transport::OutgoingStream stream =
          streamed_read_reply("v3", "00000000000000aa", streamed, keep, {});
      keep.reset();
      std::size_t largest = 0;
      Piece ended = Piece::more;
      EXPECT_EQ(drain(stream, largest, ended), read_reply_text("v3", "00000000000000aa", whole));
      EXPECT_LE(2 * largest, streamed_read_reply_bytes());
      EXPECT_FALSE(kept_alive) << "held until the stream goes";
    }
    EXPECT_TRUE(kept_alive);
  }
}

// What the request log sees: the reply's fields with the body cut as the
// log's preview cuts it.
TEST_F(StreamedReadReply, PreviewIsTheReplyWithItsBodyCut) {
  const storage::Bytes bytes = body_of(100000);
  storage::ReadResult streamed = opened(bytes);
  const transport::OutgoingStream stream = streamed_read_reply("v3", "00000000000000aa", streamed, nullptr, {});
  const nlohmann::json preview = nlohmann::json::parse(stream.preview);
  storage::ReadResult first = streamed;
  first.body = nullptr;
  first.data.assign(bytes.begin(), bytes.begin() + 12);
  const nlohmann::json whole = make_read_reply("v3", "00000000000000aa", first);
  EXPECT_EQ(preview["data_b64"], whole["data_b64"].get<std::string>() + "...");
  EXPECT_EQ(preview["bytes"], 100000);
  EXPECT_EQ(preview["head_hash"], whole["head_hash"]);
}

// A body cut short behind the reader's back (nothing in the store does)
// fails the stream rather than sending a reply of another length.
TEST_F(StreamedReadReply, ABodyCutShortFailsTheStream) {
  const storage::Bytes bytes = body_of(3 * kPieceBodyBytes);
  storage::ReadResult streamed = opened(bytes);
  transport::OutgoingStream stream = streamed_read_reply("v3", "00000000000000aa", streamed, nullptr, {});
  std::string piece;
  ASSERT_EQ(stream.next(piece), Piece::more);
  ASSERT_EQ(::truncate((dir_.path() / "body1").c_str(), kPieceBodyBytes + 10), 0);
  EXPECT_EQ(stream.next(piece), Piece::failed);
}

}  // namespace
}  // namespace qel::business
