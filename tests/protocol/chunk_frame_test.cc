/*
 * Checks binary chunk frames in both directions: hand-built bytes go through parse_binary_frame,
 * and the output of encode_read_chunk_frame is parsed back. A parse gives either a ChunkFrame or a
 * FrameError, so tests pick the alternative with get_if and assert that it is not null before
 * reading it. An error can carry a head with the ids read up to the fault. Four small valid
 * frames, one for each magic, are the common material that tests decode whole, cut short or
 * lengthen. Numbers are big-endian, and an id has a length byte in front.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/chunk_frame_decoder.h"
#include "protocol/chunk_frame_encoder.h"
#include "tests/support/frame_builder.h"

namespace qel::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::FrameBuilder;

// Given to the parser as the largest data_len it may accept. The bound is inclusive: 262144 passes
// and 262145 is refused.
constexpr std::uint64_t kLimit = 262144;

// Decodes from a heap copy of exactly the given size, so that the address
// sanitizer catches any read past the end.
FrameParseResult decode(const Bytes& bytes, std::uint64_t limit = kLimit) {
  // The copy is freed on return, so the result has to own its ids, which callers read afterwards.
  // For empty input the array has length zero, but its pointer is still not null.
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  return parse_binary_frame(exact.get(), bytes.size(), limit);
}

// Header of 4 magic bytes, 1 + 16 for the block id, 8 for the offset and 4 for data_len, which
// makes 33; with 3 data bytes the frame has 36.
Bytes append_frame() {
  return FrameBuilder{}.text("QELA").field("0123456789abcdef").be(4096, 8).be(3, 4).data(3).bytes;
}
// The offset 2^40 does not fit in 32 bits, so a parser that narrowed it would be caught.
Bytes write_frame() {
  return FrameBuilder{}.text("QELW").field("b1").field("item-7").be(1ull << 40, 8).be(5, 4).data(5).bytes;
}
// Unlike the other kinds, this one has three four-byte numbers: record_len 1000, offset 200,
// data_len 4. They differ so that a swap shows.
Bytes record_frame() {
  return FrameBuilder{}.text("QELR").field("batch").field("r").be(1000, 4).be(200, 4).be(4, 4).data(4).bytes;
}
// Same layout as the write frame under another magic: 4 + 3 + 3 + 8 + 4 = 22 header bytes, then 2
// of data.
Bytes read_frame() {
  return FrameBuilder{}.text("QEL2").field("bb").field("ii").be(7, 8).be(2, 4).data(2).bytes;
}

// The label becomes part of the test name, so it has to be unique in the suite and made of
// letters, digits and underscores.
struct ErrorCase {
  const char* label;
  Bytes bytes;
  ErrorCode code;
  std::string message;
};

class FrameDecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FrameDecodeErrors, GiveTheCodeAndText) {
  const auto& c = GetParam();
  const auto result = decode(c.bytes);
  const auto* error = std::get_if<FrameError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, c.code);
  EXPECT_EQ(error->message, c.message);
}

// Works on its own copy, so the frame passed in stays whole. The size must not exceed the frame's,
// or resize would append zeros instead of cutting.
Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The order of checks is part of the contract: magic, ids, numbers, limit, then data. A data_len
// of 262145 without any data is therefore PAYLOAD_TOO_LARGE, not a short buffer. With two ids of
// 255 characters the header takes 4 + 256 + 256 + 12 = 528 bytes, so 528 + 262144 = 262672 are
// needed. In be(0, 12) the zeros stand for all the numbers at once; be(0, 11) and be(0, 8) leave
// the last one incomplete or absent.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameDecodeErrors,
    ::testing::Values(
        ErrorCase{"empty", {}, ErrorCode::INVALID_PAYLOAD, "buffer shorter than magic bytes"},
        ErrorCase{"three_bytes", FrameBuilder{}.text("QEL").bytes, ErrorCode::INVALID_PAYLOAD,
                  "buffer shorter than magic bytes"},
        ErrorCase{"lowercase_magic", FrameBuilder{}.text("qelw").field("").field("").be(0, 12).bytes,
                  ErrorCode::INVALID_PAYLOAD, "unknown magic bytes"},
        ErrorCase{"other_magic", FrameBuilder{}.text("QEL3").bytes, ErrorCode::INVALID_PAYLOAD,
                  "unknown magic bytes"},
        ErrorCase{"write_magic_only", FrameBuilder{}.text("QELW").bytes,
                  ErrorCode::INVALID_PAYLOAD, "truncated batch_id"},
        ErrorCase{"read_magic_only", FrameBuilder{}.text("QEL2").bytes,
                  ErrorCode::INVALID_PAYLOAD, "truncated batch_id"},
        ErrorCase{"append_magic_only", FrameBuilder{}.text("QELA").bytes,
                  ErrorCode::INVALID_PAYLOAD, "truncated block_id"},
        ErrorCase{"record_without_record_id", FrameBuilder{}.text("QELR").field("batch").bytes,
                  ErrorCode::INVALID_PAYLOAD, "truncated record_id"},
        ErrorCase{"length_byte_past_end", FrameBuilder{}.text("QELW").be(9, 1).text("abc").bytes,
                  ErrorCode::INVALID_PAYLOAD, "truncated batch_id"},
        ErrorCase{"item_id_past_end", FrameBuilder{}.text("QELW").field("b").be(200, 1).bytes,
                  ErrorCode::INVALID_PAYLOAD, "truncated item_id"},
        ErrorCase{"write_short_numbers", FrameBuilder{}.text("QELW").field("b").field("i").be(0, 11).bytes,
                  ErrorCode::INVALID_PAYLOAD, "truncated offset/data_len"},
        ErrorCase{"append_short_numbers", FrameBuilder{}.text("QELA").field("k").be(0, 8).bytes,
                  ErrorCode::INVALID_PAYLOAD, "truncated offset/data_len"},
        ErrorCase{"record_short_numbers", FrameBuilder{}.text("QELR").field("b").field("r").be(0, 8).bytes,
                  ErrorCode::INVALID_PAYLOAD, "truncated record_len/offset/data_len"},
        ErrorCase{"append_missing_last_byte", cut(append_frame(), 35), ErrorCode::INVALID_PAYLOAD,
                  "buffer too short: need 36, have 35"},
        ErrorCase{"over_limit_checked_before_data",
                  FrameBuilder{}.text("QELW").field("").field("").be(0, 8).be(kLimit + 1, 4).bytes,
                  ErrorCode::PAYLOAD_TOO_LARGE, "chunk data_len 262145 exceeds max 262144"},
        ErrorCase{"record_over_limit",
                  FrameBuilder{}.text("QELR").field("").field("").be(0, 8).be(0xFFFFFFFF, 4).bytes,
                  ErrorCode::PAYLOAD_TOO_LARGE, "chunk data_len 4294967295 exceeds max 262144"},
        ErrorCase{"max_length_ids_missing_data",
                  FrameBuilder{}.text("QELW").field(std::string(255, 'b')).field(std::string(255, 'i'))
                      .be(0, 8).be(kLimit, 4).bytes,
                  ErrorCode::INVALID_PAYLOAD, "buffer too short: need 262672, have 528"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FrameDecode, AppendChunkMatchesItsWireLayout) {
  const Bytes bytes = append_frame();
  ASSERT_EQ(bytes.size(), 36u);
  // 0x10 is the length byte of the 16-character block id.
  const Bytes expected_head = {'Q', 'E', 'L', 'A', 0x10};
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), bytes.begin()));
  // Offset 4096 is 0x1000 in eight bytes, followed by data_len 3 in four. They begin at 4 + 1 + 16
  // = 21.
  const Bytes expected_numbers = {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 3};
  EXPECT_TRUE(std::equal(expected_numbers.begin(), expected_numbers.end(), bytes.begin() + 21));

  const auto result = decode(bytes);
  const auto* frame = std::get_if<ChunkFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->kind, FrameKind::AppendChunk);
  EXPECT_EQ(frame->block_id, "0123456789abcdef");
  // Fields that this kind does not carry must stay empty, and record_len below must stay zero, so
  // that a reader cannot take them for real values.
  EXPECT_TRUE(frame->batch_id.empty() && frame->item_id.empty() && frame->record_id.empty());
  EXPECT_EQ(frame->offset, 4096u);
  EXPECT_EQ(frame->data_len, 3u);
  EXPECT_EQ(frame->record_len, 0u);
  EXPECT_EQ(frame->header_size, 33u);
}

// Bytes after the data used to be dropped while the frame was taken: the
// client was never told that part of what it sent was not kept.
TEST(FrameDecode, BytesPastDataLenAreRefusedWithTheHeaderReadSoFar) {
  for (const auto& frame : {append_frame(), write_frame(), record_frame(), read_frame()}) {
    Bytes with_trailer = frame;
    with_trailer.insert(with_trailer.end(), 5, 0xEE);
    const auto result = decode(with_trailer);
    const auto* error = std::get_if<FrameError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ErrorCode::INVALID_PAYLOAD);
    // Only this part of the message is fixed here; the rest of the wording may change without
    // breaking the test.
    EXPECT_NE(error->message.find("5 bytes past data_len"), std::string::npos) << error->message;
    ASSERT_TRUE(error->head.has_value());
    // The variant needs a name of its own because expected refers into it; a reference into a
    // temporary result would dangle.
    const auto whole = decode(frame);
    const auto& expected = std::get<ChunkFrame>(whole);
    EXPECT_EQ(error->head->kind, expected.kind);
    EXPECT_EQ(error->head->block_id, expected.block_id);
    EXPECT_EQ(error->head->batch_id, expected.batch_id);
    EXPECT_EQ(error->head->item_id, expected.item_id);
    EXPECT_EQ(error->head->record_id, expected.record_id);
  }
}

// A refusal names the stream as far as the header got: ids cut off are
// empty, and an unknown magic has no header at all.
TEST(FrameDecode, RefusalsKeepTheIdsReadBeforeTheFault) {
  // The ids are listed in the order block, batch, item, record, and an empty one means it was not
  // read or does not belong to the kind.
  struct Case {
    const char* label;
    Bytes bytes;
    bool has_head;
    std::string block_id, batch_id, item_id, record_id;
  };
  // In write_item_cut the length byte promises 9 characters and none follow, so item_id stays
  // empty while the batch id b is kept. In record_over_limit the header is complete, so both ids
  // are known although the frame is refused.
  const Case cases[] = {
      {"unknown_magic", FrameBuilder{}.text("QELX").field("b").bytes, false, "", "", "", ""},
      {"append_numbers_cut", FrameBuilder{}.text("QELA").field("k").be(0, 8).bytes, true, "k",
       "", "", ""},
      {"append_id_cut", FrameBuilder{}.text("QELA").be(5, 1).text("ab").bytes, true, "", "", "",
       ""},
      {"write_item_cut", FrameBuilder{}.text("QELW").field("b").be(9, 1).bytes, true, "", "b",
       "", ""},
      {"write_data_missing", cut(write_frame(), write_frame().size() - 1), true, "", "b1",
       "item-7", ""},
      {"record_numbers_cut", FrameBuilder{}.text("QELR").field("b").field("r").be(0, 4).bytes,
       true, "", "b", "", "r"},
      {"record_over_limit",
       FrameBuilder{}.text("QELR").field("b").field("r").be(0, 8).be(kLimit + 1, 4).bytes, true,
       "", "b", "", "r"},
  };
  for (const Case& c : cases) {
    const auto result = decode(c.bytes);
    const auto* error = std::get_if<FrameError>(&result);
    ASSERT_NE(error, nullptr) << c.label;
    ASSERT_EQ(error->head.has_value(), c.has_head) << c.label;
    // Without a head there is nothing to compare, and reading through the empty optional would be
    // undefined.
    if (!c.has_head) continue;
    EXPECT_EQ(error->head->block_id, c.block_id) << c.label;
    EXPECT_EQ(error->head->batch_id, c.batch_id) << c.label;
    EXPECT_EQ(error->head->item_id, c.item_id) << c.label;
    EXPECT_EQ(error->head->record_id, c.record_id) << c.label;
  }
}

TEST(FrameDecode, WriteAndReadChunksShareTheItemLayout) {
  const auto write = decode(write_frame());
  const auto* w = std::get_if<ChunkFrame>(&write);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->kind, FrameKind::WriteChunk);
  EXPECT_EQ(w->batch_id, "b1");
  EXPECT_EQ(w->item_id, "item-7");
  EXPECT_EQ(w->offset, 1ull << 40);
  EXPECT_EQ(w->data_len, 5u);
  // The constant part is 4 magic bytes, 2 length bytes, 8 for the offset and 4 for data_len, 18 in
  // all; the id lengths 2 and 6 come on top.
  EXPECT_EQ(w->header_size, 18u + 2 + 6);

  const auto read = decode(read_frame());
  const auto* r = std::get_if<ChunkFrame>(&read);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, FrameKind::ReadChunk);
  EXPECT_EQ(r->batch_id, "bb");
  EXPECT_EQ(r->item_id, "ii");
  EXPECT_EQ(r->offset, 7u);
  EXPECT_EQ(r->header_size, 22u);
}

TEST(FrameDecode, RecordChunkReadsLengthThenOffsetThenDataLen) {
  const auto result = decode(record_frame());
  const auto* frame = std::get_if<ChunkFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->kind, FrameKind::RecordChunk);
  EXPECT_EQ(frame->batch_id, "batch");
  EXPECT_EQ(frame->record_id, "r");
  EXPECT_EQ(frame->record_len, 1000u);
  EXPECT_EQ(frame->offset, 200u);
  EXPECT_EQ(frame->data_len, 4u);
  // Also 18 plus the ids, because the three four-byte numbers take the same 12 bytes as an
  // eight-byte offset with a data_len.
  EXPECT_EQ(frame->header_size, 18u + 5 + 1);
}

TEST(FrameDecode, EmptyIdsAndEmptyDataAreAccepted) {
  for (const char* magic : {"QELW", "QEL2", "QELR"}) {
    // Twelve zero bytes suit all three kinds: 8 + 4 for the item frames and 4 + 4 + 4 for the
    // record frame.
    const auto result = decode(FrameBuilder{}.text(magic).field("").field("").be(0, 12).bytes);
    const auto* frame = std::get_if<ChunkFrame>(&result);
    ASSERT_NE(frame, nullptr) << magic;
    EXPECT_EQ(frame->header_size, 18u);
    EXPECT_EQ(frame->data_len, 0u);
  }
  const auto append = decode(FrameBuilder{}.text("QELA").field("").be(0, 12).bytes);
  ASSERT_NE(std::get_if<ChunkFrame>(&append), nullptr);
  // One less than the 18 above, since an append frame has a single id and so a single length byte.
  EXPECT_EQ(std::get<ChunkFrame>(append).header_size, 17u);
}

TEST(FrameDecode, DataLenEqualToTheLimitPasses) {
  // The data has to be present in full, otherwise the frame would fail as too short and say
  // nothing about the limit.
  const auto bytes = FrameBuilder{}.text("QELA").field("k").be(0, 8).be(kLimit, 4).data(kLimit).bytes;
  EXPECT_TRUE(std::holds_alternative<ChunkFrame>(decode(bytes)));
}

TEST(FrameDecode, EveryProperPrefixOfAValidFrameIsAnError) {
  for (const auto& frame : {append_frame(), write_frame(), record_frame(), read_frame()}) {
    // The whole frame must decode first, or failing prefixes would prove nothing about the cut.
    ASSERT_TRUE(std::holds_alternative<ChunkFrame>(decode(frame)));
    for (std::size_t size = 0; size < frame.size(); ++size) {
      const auto result = decode(cut(frame, size));
      const auto* error = std::get_if<FrameError>(&result);
      ASSERT_NE(error, nullptr) << "prefix of " << size << " bytes decoded";
      // The lengths in these frames are far below the limit, so a cut can only show up as a
      // malformed payload.
      EXPECT_EQ(error->code, ErrorCode::INVALID_PAYLOAD);
    }
  }
}

TEST(FrameEncode, ReadChunkRoundTrips) {
  const Bytes data = {1, 2, 3};
  const auto bytes = encode_read_chunk_frame("bb", "ii", 0, data);
  ASSERT_EQ(bytes.size(), 25u);
  // The encoder has to reserve the exact size, 22 header bytes plus 3 of data, so the buffer
  // neither grows while being filled nor keeps spare room.
  EXPECT_EQ(bytes.capacity(), bytes.size());
  const auto result = decode(bytes);
  const auto* frame = std::get_if<ChunkFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->kind, FrameKind::ReadChunk);
  EXPECT_EQ(frame->batch_id, "bb");
  EXPECT_EQ(frame->item_id, "ii");
  EXPECT_EQ(frame->offset, 0u);
  EXPECT_EQ(frame->data_len, 3u);
  EXPECT_EQ(frame->header_size, 22u);
  // The data starts right at header_size, which is how a reader finds it in the buffer.
  EXPECT_EQ(Bytes(bytes.begin() + 22, bytes.end()), data);
}

TEST(FrameEncode, LargestIdsAndOffsetRoundTrip) {
  const std::string batch(255, 'b');
  const std::string item(255, 'i');
  // A null data pointer is accepted together with length 0. The offset has all 64 bits set, so
  // lost high bits would show in the round trip.
  const auto bytes = encode_read_chunk_frame(batch, item, ~0ull, nullptr, 0);
  ASSERT_EQ(bytes.size(), 18u + 510);
  const auto result = decode(bytes);
  const auto* frame = std::get_if<ChunkFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->batch_id, batch);
  EXPECT_EQ(frame->item_id, item);
  EXPECT_EQ(frame->offset, ~0ull);
}

TEST(FrameEncode, RefusesIdsLongerThanALengthByteCanSay) {
  const Bytes data = {1};
  // An empty vector is the refusal signal. It cannot be mistaken for a frame, since even empty ids
  // and no data take 18 bytes.
  EXPECT_TRUE(encode_read_chunk_frame(std::string(256, 'b'), "i", 0, data).empty());
  EXPECT_TRUE(encode_read_chunk_frame("b", std::string(300, 'i'), 0, data).empty());

  // The existing 9 shows that a refused string leaves the buffer untouched, without a stray length
  // byte, while an empty string adds its length byte 0.
  Bytes buffer = {9};
  EXPECT_FALSE(append_u8_string(buffer, std::string(256, 'x')));
  EXPECT_EQ(buffer, Bytes{9});
  EXPECT_TRUE(append_u8_string(buffer, ""));
  EXPECT_EQ(buffer, (Bytes{9, 0}));
}

TEST(FrameHelpers, ReadU8StringReportsTruncationByConsumed) {
  // Starts at 99, a value no call here produces, so the check fails if the function does not set
  // it.
  std::size_t consumed = 99;
  const std::uint8_t empty_field[] = {0};
  EXPECT_EQ(read_u8_string(empty_field, 1, consumed), "");
  EXPECT_EQ(consumed, 1u);
  // An empty field and a truncated one both return an empty string. Only consumed tells them
  // apart: 1 for the length byte that was read, 0 when nothing could be.
  EXPECT_EQ(read_u8_string(empty_field, 0, consumed), "");
  EXPECT_EQ(consumed, 0u);
  const std::uint8_t field[] = {3, 'a', 'b', 'c'};
  EXPECT_EQ(read_u8_string(field, 4, consumed), "abc");
  EXPECT_EQ(consumed, 4u);
  // The length byte asks for 3 characters but only 2 are within the size given, so none of them is
  // returned.
  EXPECT_EQ(read_u8_string(field, 3, consumed), "");
  EXPECT_EQ(consumed, 0u);
}

TEST(FrameHelpers, MagicLookup) {
  const std::uint8_t magic[] = {'Q', 'E', 'L', 'R'};
  EXPECT_EQ(frame_kind_from_magic(magic, 4), FrameKind::RecordChunk);
  // Three of the four magic bytes are not enough to name a kind.
  EXPECT_EQ(frame_kind_from_magic(magic, 3), std::nullopt);
}

}  // namespace
}  // namespace qel::protocol
