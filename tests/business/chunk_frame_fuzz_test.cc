// Seeded mutations of the chunk frames of every stream kind a client sends
// ("QELA" appends, "QELR" append batch records, "QELW" write batch items),
// through the frame dispatch and the real handlers and store: each body is
// declared, cut into frames, one frame is mutated (a header bit flipped, the
// frame cut short or given bytes past its data, its data_len, offset or
// magic changed, the frame dropped, repeated or sent out of order), and
// every frame is sent before the finish. Whatever the mutation, the finish
// is refused with a reason and the block is not changed, or the block holds
// exactly the body meant; every refusal on the way carries a reason, and
// nothing stays open on the connection.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/business/frame_dispatch_fixture.h"
#include "tests/business/session_state_maps.h"
#include "tests/support/frame_builder.h"

namespace qel::business {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
using qel::test::FrameBuilder;

constexpr int kCasesPerKind = 90;
constexpr std::uint64_t kMaxChunk = 64;

enum class StreamKind { append, record, write };

enum class Mutation {
  none,
  flip_header_bit,
  cut_short,
  bytes_past_data,
  other_data_len,
  other_offset,
  other_magic,
  drop,
  repeat,
  swap_with_next,
};
constexpr int kMutations = 10;

const char* mutation_name(Mutation m) {
  static const char* const names[] = {"none",           "flip_header_bit", "cut_short",
                                      "bytes_past_data", "other_data_len", "other_offset",
                                      "other_magic",    "drop",            "repeat",
                                      "swap_with_next"};
  return names[static_cast<int>(m)];
}

struct Frame {
  Bytes bytes;
  std::size_t header_size = 0;
  std::size_t offset_at = 0;  // where the offset field starts
  int offset_width = 8;
  std::size_t data_len_at = 0;
};

// A frame of `kind` for the case's stream carrying body[offset, offset + size).
Frame make_frame(StreamKind kind, const std::string& stream_id, const std::string& body,
                 std::size_t offset, std::size_t size) {
  FrameBuilder builder;
  Frame frame;
  switch (kind) {
    case StreamKind::append:
      builder.text("QELA").field(stream_id);
      frame.offset_at = builder.bytes.size();
      builder.be(offset, 8);
      break;
    case StreamKind::record:
      builder.text("QELR").field(stream_id).field("r1").be(body.size(), 4);
      frame.offset_at = builder.bytes.size();
      frame.offset_width = 4;
      builder.be(offset, 4);
      break;
    case StreamKind::write:
      builder.text("QELW").field(stream_id).field("item");
      frame.offset_at = builder.bytes.size();
      builder.be(offset, 8);
      break;
  }
  frame.data_len_at = builder.bytes.size();
  builder.be(size, 4);
  frame.header_size = builder.bytes.size();
  builder.text(body.substr(offset, size));
  frame.bytes = std::move(builder.bytes);
  return frame;
}

void put_be(Bytes& bytes, std::size_t at, int width, std::uint64_t value) {
  for (int i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}

// What a mutation may lead to.
enum class Expect { stored, refused, either };

struct Mutated {
  std::vector<Bytes> messages;
  Expect expect = Expect::refused;
};

// Applies `mutation` to frame `index` of `frames`: the messages to send, and
// whether the finish must store the body (nothing a frame says changed),
// must be refused (a frame is broken, missing, repeated or out of place), or
// may do either (a flipped header bit may only rename a record or change a
// record length that a later frame states again).
Mutated mutate(std::vector<Frame> frames, std::size_t index, Mutation mutation,
               std::mt19937_64& rng) {
  Mutated result;
  Frame& frame = frames[index];
  const Bytes original = frame.bytes;
  auto pick = [&](std::uint64_t below) { return below == 0 ? 0 : rng() % below; };
  switch (mutation) {
    case Mutation::none:
      break;
    case Mutation::flip_header_bit:
      frame.bytes[pick(frame.header_size)] ^= static_cast<std::uint8_t>(1u << pick(8));
      result.expect = Expect::either;
      break;
    case Mutation::cut_short:
      frame.bytes.resize(pick(frame.bytes.size()));
      break;
    case Mutation::bytes_past_data:
      frame.bytes.insert(frame.bytes.end(), 1 + pick(16), static_cast<std::uint8_t>(pick(256)));
      break;
    case Mutation::other_data_len: {
      const std::uint64_t data_len = frame.bytes.size() - frame.header_size;
      const std::uint64_t other = pick(2) == 0 ? data_len + 1 + pick(8)
                                               : (data_len == 0 ? 1 : pick(data_len));
      put_be(frame.bytes, frame.data_len_at, 4, other);
      break;
    }
    case Mutation::other_offset:
      put_be(frame.bytes, frame.offset_at, frame.offset_width,
             pick(2) == 0 ? 1 + pick(1000) : (std::uint64_t{1} << (frame.offset_width * 8 - 1)));
      break;
    case Mutation::other_magic: {
      static const char* const magics[] = {"QELW", "QELA", "QELR", "QEL2", "QELX", "qela"};
      const std::string magic = magics[pick(6)];
      std::copy(magic.begin(), magic.end(), frame.bytes.begin());
      break;
    }
    case Mutation::drop:
    case Mutation::repeat:
    case Mutation::swap_with_next:
      break;
  }
  if (mutation != Mutation::flip_header_bit && frame.bytes == original &&
      mutation != Mutation::drop && mutation != Mutation::repeat &&
      !(mutation == Mutation::swap_with_next && index + 1 < frames.size())) {
    result.expect = Expect::stored;  // the mutation changed nothing
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i == index && mutation == Mutation::drop) continue;
    result.messages.push_back(frames[i].bytes);
    if (i == index && mutation == Mutation::repeat) result.messages.push_back(frames[i].bytes);
  }
  if (mutation == Mutation::swap_with_next && index + 1 < result.messages.size()) {
    std::swap(result.messages[index], result.messages[index + 1]);
  }
  return result;
}

class ChunkFrameFuzz : public FrameDispatchFixture {
 protected:
  void SetUp() override {
    FrameDispatchFixture::SetUp();
    start_dispatch(kMaxChunk);
  }

  // Opens the case's stream on `session`; false when it was not opened.
  bool open(StreamKind kind, const std::string& block, const std::string& stream_id,
            std::size_t size, business::test::RecordingSession& client) {
    const std::size_t before = client.texts().size();
    const auto session = client.request();
    switch (kind) {
      case StreamKind::append:
        append_->handle_append_entries(
            session,
            {{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", block},
             {"batch_id", stream_id}, {"nonce_id", "n"}, {"bytes", size}},
            state_);
        return client.wait_replies(before + 1).back()["action"] == "append_ready";
      case StreamKind::record:
        append_->handle_append_batch(
            session,
            {{"action", "append_batch"}, {"protocol", "v3"}, {"batch_id", stream_id},
             {"nonce_id", "n"}, {"blocks", {{{"block_id", block}}}}, {"records_count", 1},
             {"total_bytes", size}},
            state_);
        return client.wait_replies(before + 1).back()["action"] == "append_batch_ready";
      case StreamKind::write:
        writes_->handle_write_batch(
            session,
            {{"action", "write_batch"}, {"protocol", "v3"}, {"batch_id", stream_id},
             {"transfer", "binary_chunks"},
             {"requests",
              {{{"request_id", "item"}, {"block_id", block}, {"nonce_id", "n"},
                {"signature", "c2lnbmF0dXJl-_"}, {"auth", {{"kind", "block_sig"}}},
                {"bytes", size}}}}},
            state_);
        return client.wait_replies(before + 1).back()["action"] == "write_batch_ready";
    }
    return false;
  }

  json finish(StreamKind kind, const std::string& block, const std::string& stream_id,
              business::test::RecordingSession& client) {
    const std::size_t before = client.texts().size();
    const auto session = client.request();
    switch (kind) {
      case StreamKind::append:
        append_->handle_append_finish(session,
                                      {{"action", "append_finish"}, {"protocol", "v3"},
                                       {"block_id", block}, {"batch_id", stream_id}},
                                      state_);
        break;
      case StreamKind::record:
        append_->handle_append_batch_finish(
            session, {{"action", "append_batch_finish"}, {"protocol", "v3"}, {"batch_id", stream_id}},
            state_);
        break;
      case StreamKind::write:
        writes_->handle_write_batch_finish(
            session, {{"action", "write_batch_finish"}, {"protocol", "v3"}, {"batch_id", stream_id}},
            state_);
        break;
    }
    return client.wait_replies(before + 1).back();
  }
};

bool succeeded(StreamKind kind, const json& reply) {
  if (reply.value("status", "") != "ok") return false;
  if (kind != StreamKind::write) return true;
  const json& results = reply["results"];
  return results.size() == 1 && results[0].value("success", false);
}

// The reason of an error reply, or of the one failed item of a write batch.
std::string reason_of(const json& reply) {
  if (reply.contains("error_details")) return reply["error_details"].value("reason", "");
  if (reply.contains("error") && reply["error"].is_object()) {
    return reply["error"].value("/details/reason"_json_pointer, std::string());
  }
  return "";
}

TEST_F(ChunkFrameFuzz, EveryMutatedFrameIsRefusedWithItsStreamOrStoredExactly) {
  std::map<std::string, int> outcomes;
  int case_number = 0;
  for (StreamKind kind : {StreamKind::append, StreamKind::record, StreamKind::write}) {
    for (int n = 0; n < kCasesPerKind; ++n, ++case_number) {
      std::mt19937_64 rng(static_cast<std::uint64_t>(case_number) * 7919 + 17);
      const Mutation mutation = static_cast<Mutation>(n % kMutations);
      char block[17];
      std::snprintf(block, sizeof block, "%016x", 0xf0000 + case_number);
      const std::string stream_id = "s" + std::to_string(case_number);
      std::string body(1 + rng() % (3 * kMaxChunk), '\0');
      for (char& c : body) c = static_cast<char>(rng());

      std::vector<Frame> frames;
      for (std::size_t offset = 0; offset < body.size();) {
        const std::size_t size = std::min<std::size_t>(1 + rng() % kMaxChunk, body.size() - offset);
        frames.push_back(make_frame(kind, kind == StreamKind::append ? block : stream_id, body,
                                    offset, size));
        offset += size;
      }
      const std::size_t index = rng() % frames.size();
      const Mutated mutated = mutate(frames, index, mutation, rng);
      const std::string label = std::string(mutation_name(mutation)) + " case " +
                                std::to_string(case_number) + " frame " + std::to_string(index) +
                                " of " + std::to_string(frames.size());
      SCOPED_TRACE(label);

      business::test::RecordingSession client;
      ASSERT_TRUE(open(kind, block, stream_id, body.size(), client));
      for (const Bytes& message : mutated.messages) {
        dispatch_->dispatch(client.session(), message);
      }
      const json done = finish(kind, block, stream_id, client);
      for (const json& reply : client.replies()) {
        if (reply.value("status", "") == "error") {
          EXPECT_FALSE(reason_of(reply).empty()) << reply;
        }
      }
      const std::string stored = body_of(block);
      if (succeeded(kind, done)) {
        EXPECT_EQ(stored, body) << done;
        EXPECT_TRUE(mutated.expect != Expect::refused) << "taken silently: " << done;
        ++outcomes["stored exactly"];
      } else {
        EXPECT_TRUE(mutated.expect != Expect::stored) << done;
        EXPECT_FALSE(reason_of(done).empty()) << done;
        EXPECT_EQ(stored, "") << done;
        ++outcomes["refused"];
      }
      EXPECT_EQ(business::test::open_append_streams(*state_), 0u);
      EXPECT_EQ(business::test::open_append_batches(*state_), 0u);
      EXPECT_EQ(business::test::open_write_batches(*state_), 0u);
    }
  }
  // Both outcomes are reached, and refusals dominate: most mutations break a
  // frame.
  EXPECT_GT(outcomes["stored exactly"], kCasesPerKind / 10);
  EXPECT_GT(outcomes["refused"], kCasesPerKind);
  std::printf("chunk frame fuzz: %d cases, %d stored exactly, %d refused\n", case_number,
              outcomes["stored exactly"], outcomes["refused"]);
}

}  // namespace
}  // namespace qel::business
