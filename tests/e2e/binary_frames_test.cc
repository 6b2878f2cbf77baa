// Binary chunk frames through the real node: malformed frames are answered
// naming what their header named, fail that stream and leave the
// connection open, a chunk on a node that takes no mutations is refused
// with close 1013, and a drain that meets frames completes.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/frame_builder.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

using nlohmann::json;

// Sends hand-built chunk frames to a node whose chunk limit is lowered to 1024 bytes, and checks
// which ones are refused, how, and what becomes of the connection. malformed_cases() pairs each
// broken frame with the code, reason and ids its refusal must carry, and named_ids() collects
// those ids from a reply for comparison. replies_until_pong() marks the end of a frame's answers:
// a ping follows the frame, and whatever arrives ahead of the pong is returned. The last two tests
// use well-formed frames on nodes that refuse mutations, where the refusal comes first and the
// close after it.
constexpr std::uint64_t kLimit = 1024;

NodeOptions small_chunks(std::map<std::string, std::string> settings = {}) {
  // These two entries overwrite whatever the caller passed under the same names; other settings,
  // such as the slot role, are kept.
  settings["limits.max_chunk_data_bytes"] = std::to_string(kLimit);
  // The quotes are part of the value, unlike the bare number above. The slot name comes back in
  // the standby refusal's details.
  settings["runtime.slot"] = "\"slot-e2e\"";
  return {.settings = std::move(settings)};
}

std::string write_frame(std::uint64_t data_len) {
  // The declared length and the data actually appended are equal, so the frame is well-formed at
  // any size and only the limit can make it malformed.
  return FrameBuilder{}.text("QELW").field("batch-1").field("item-1").be(0, 8).be(data_len, 4)
      .data(data_len).str();
}

// The next text message, parsed; an empty object when the read failed or
// the text is no JSON object.
json read_json(WsTestClient& client) {
  const WsMessage message = client.read();
  if (!message.ok || message.binary) return json::object();
  // With exceptions turned off, a text that does not parse gives a discarded value, which is no
  // object and so becomes the empty one.
  json parsed = json::parse(message.data, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

// Sends a ping and returns what arrived before its pong; fails the test when
// no pong comes.
std::vector<json> replies_until_pong(WsTestClient& client) {
  client.send_text(R"({"action":"ping"})");
  std::vector<json> before;
  // Bounded, so a node that keeps sending other messages cannot hold the test forever. An empty
  // object, which stands for a failed read, ends the loop early.
  for (int i = 0; i < 16; ++i) {
    json reply = read_json(client);
    if (reply.empty()) break;
    if (reply.value("action", "") == "pong") return before;
    before.push_back(std::move(reply));
  }
  ADD_FAILURE() << "no pong";
  return before;
}

struct MalformedCase {
  const char* label;
  std::string bytes;
  const char* code;
  std::string reason;
  // Left empty when the frame breaks before any id is complete; the refusal must then name none.
  json named = json::object();  // block_id, batch_id, request_id, record_id
};

// The ids a refusal names, at the top level or (a record's) in its details.
json named_ids(const json& reply) {
  json named = json::object();
  for (const char* key : {"block_id", "batch_id", "request_id"}) {
    // Only ids that are present are copied, so comparing the result with the expected object
    // catches an id too many as well as one missing.
    if (reply.contains(key)) named[key] = reply[key];
  }
  const json details = reply.value("/error/details"_json_pointer, json::object());
  if (details.contains("record_id")) named["record_id"] = details["record_id"];
  return named;
}

std::vector<MalformedCase> malformed_cases() {
  // The frame's item id is reported as request_id.
  const json write_ids = {{"batch_id", "b"}, {"request_id", "i"}};
  // Each frame breaks at one point, and only ids read in full before it are named. The
  // "no_block_id" frame announces 16 characters but holds 4, so it names nothing. In
  // "data_missing" the need is 4 magic bytes, 1 length byte, 16 id characters, 8 for the offset, 4
  // for data_len and 10 of data, 43 in all; with 9 data bytes there are 42. Twelve bytes sent
  // under a data_len of 4 leave the 8 reported as past it.
  return {
      {"empty", "", "INVALID_PAYLOAD", "buffer shorter than magic bytes"},
      {"three_bytes", "QEL", "INVALID_PAYLOAD", "buffer shorter than magic bytes"},
      {"unknown_magic", FrameBuilder{}.text("QELZ").field("b").field("i").be(0, 12).str(),
       "INVALID_PAYLOAD", "unknown magic bytes"},
      {"no_batch_id", "QELW", "INVALID_PAYLOAD", "truncated batch_id"},
      {"no_item_id", FrameBuilder{}.text("QELW").field("b").str(), "INVALID_PAYLOAD",
       "truncated item_id", {{"batch_id", "b"}}},
      {"no_block_id", FrameBuilder{}.text("QELA").be(16, 1).text("0123").str(),
       "INVALID_PAYLOAD", "truncated block_id"},
      {"no_record_id", FrameBuilder{}.text("QELR").field("b").str(), "INVALID_PAYLOAD",
       "truncated record_id", {{"batch_id", "b"}}},
      {"short_offset", FrameBuilder{}.text("QELW").field("b").field("i").be(0, 11).str(),
       "INVALID_PAYLOAD", "truncated offset/data_len", write_ids},
      {"short_record_numbers", FrameBuilder{}.text("QELR").field("b").field("r").be(0, 11).str(),
       "INVALID_PAYLOAD", "truncated record_len/offset/data_len",
       {{"batch_id", "b"}, {"record_id", "r"}}},
      {"data_missing",
       FrameBuilder{}.text("QELA").field("0123456789abcdef").be(0, 8).be(10, 4).data(9).str(),
       "INVALID_PAYLOAD", "buffer too short: need 43, have 42", {{"block_id", "0123456789abcdef"}}},
      // Used to be taken with the bytes past data_len dropped unheard.
      {"append_data_past_data_len",
       FrameBuilder{}.text("QELA").field("0123456789abcdef").be(0, 8).be(4, 4).data(12).str(),
       "INVALID_PAYLOAD", "8 bytes past data_len 4", {{"block_id", "0123456789abcdef"}}},
      {"record_data_past_data_len",
       FrameBuilder{}.text("QELR").field("b").field("r").be(0, 4).be(0, 4).be(4, 4).data(12).str(),
       "INVALID_PAYLOAD", "8 bytes past data_len 4", {{"batch_id", "b"}, {"record_id", "r"}}},
      {"one_byte_over_the_limit", write_frame(kLimit + 1), "PAYLOAD_TOO_LARGE",
       "chunk data_len 1025 exceeds max 1024", {{"batch_id", "batch-1"}, {"request_id", "item-1"}}},
      // The node sends these; one from a client used to go unanswered.
      {"read_data_from_a_client",
       FrameBuilder{}.text("QEL2").field("b").field("i").be(0, 8).be(4, 4).data(4).str(),
       "INVALID_PAYLOAD", "QEL2 frames go from the node to clients only", write_ids},
  };
}

TEST(BinaryFrames, MalformedFramesAreAnsweredAndTheConnectionStaysOpen) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(small_chunks()), "");
  WsTestClient client;
  ASSERT_FALSE(client.connect(node.ws_port()));

  // All cases share one connection, so each one also shows that the refusals before it left the
  // stream usable.
  for (const MalformedCase& c : malformed_cases()) {
    SCOPED_TRACE(c.label);
    client.send_binary(c.bytes);
    const json reply = read_json(client);
    EXPECT_EQ(reply.value("action", ""), "binary") << reply;
    EXPECT_EQ(reply.value("status", ""), "error") << reply;
    EXPECT_EQ(reply.value("protocol", ""), "v3") << reply;
    EXPECT_EQ(reply.value("/error/code"_json_pointer, ""), c.code) << reply;
    EXPECT_EQ(reply.value("/error/details/reason"_json_pointer, ""), c.reason) << reply;
    EXPECT_EQ(named_ids(reply), c.named) << reply;
    // An empty list means the refusal was the only answer, and the pong that ended it shows that
    // the connection is still open.
    EXPECT_TRUE(replies_until_pong(client).empty());
  }
}

TEST(BinaryFrames, ChunksOfExactlyTheLimitPassTheFrameChecks) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(small_chunks()), "");
  WsTestClient client;
  ASSERT_FALSE(client.connect(node.ws_port()));

  // One frame of each kind a client may send, with data_len exactly 1024; 1025 is refused in the
  // malformed cases, so together they fix the limit as inclusive. The record frame carries its
  // whole record: length 1024, offset 0.
  const std::vector<std::string> frames = {
      write_frame(kLimit),
      FrameBuilder{}.text("QELA").field("0123456789abcdef").be(0, 8).be(kLimit, 4).data(kLimit)
          .str(),
      FrameBuilder{}.text("QELR").field("batch-1").field("r1").be(kLimit, 4).be(0, 4)
          .be(kLimit, 4).data(kLimit).str(),
  };
  for (const std::string& frame : frames) {
    client.send_binary(frame);
    // Whatever the chunk's intake answers, the frame itself is not refused.
    for (const json& reply : replies_until_pong(client)) {
      // The action "binary" marks a refusal of the frame itself. Replies with other actions are
      // let through, since no batch or append was opened for these chunks.
      EXPECT_NE(reply.value("action", ""), "binary") << reply;
    }
  }
}

TEST(BinaryFrames, StandbyRefusesChunksWithClose1013ButAnswersMalformedFrames) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(small_chunks({{"runtime.slot_role", "\"standby\""}})), "");
  WsTestClient client;
  ASSERT_FALSE(client.connect(node.ws_port()));

  // Malformed frames get their usual answer even on a standby, and the connection survives them,
  // or the frames that follow could not be answered.
  client.send_binary("QEL");
  const json malformed = read_json(client);
  EXPECT_EQ(malformed.value("/error/code"_json_pointer, ""), "INVALID_PAYLOAD") << malformed;
  client.send_binary(FrameBuilder{}.text("QEL2").field("b").field("i").be(0, 12).str());
  EXPECT_EQ(read_json(client).value("/error/code"_json_pointer, ""), "INVALID_PAYLOAD");

  // The first well-formed chunk is what meets the slot's role and ends the connection.
  client.send_binary(write_frame(4));
  const json refused = read_json(client);
  EXPECT_EQ(refused.value("action", ""), "binary") << refused;
  EXPECT_EQ(refused.value("/error/code"_json_pointer, ""), "SERVICE_UNAVAILABLE") << refused;
  EXPECT_EQ(refused.value("/error/details"_json_pointer, json()),
            json({{"reason", "slot_not_accepting_mutations"},
                  {"slot", "slot-e2e"},
                  {"slot_role", "standby"}}))
      << refused;
  // The error reply is read before the close, so a client learns the slot and role first and then
  // gets the same code as the close reason.
  const WsMessage closed = client.read();
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.close_code, 1013) << closed.error.message();
  EXPECT_EQ(closed.close_reason, "SERVICE_UNAVAILABLE");
}

TEST(BinaryFrames, DrainAmongChunkFramesReleasesTheLockAndStops) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(small_chunks()), "");
  WsTestClient client;
  ASSERT_FALSE(client.connect(node.ws_port()));

  // Frames still being handled when the signal arrives.
  for (int i = 0; i < 64; ++i) client.send_binary(write_frame(kLimit));
  node.signal(SIGTERM);
  // Waiting for this line makes sure that the node has begun to drain before its status is polled.
  ASSERT_TRUE(node.wait_for_stdout("drain...")) << node.stdout_text();

  json status;
  // Up to 400 polls with 10 ms between them, so at least 4 seconds before giving up.
  for (int i = 0; i < 400; ++i) {
    status = json::parse(node.get("/internal/drain").body, nullptr, false);
    if (!status.is_object()) status = json::object();
    // A reply that is missing or unreadable counts as still locked, so it cannot end the wait by
    // mistake.
    if (status.value("writer_locked", true) == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status.value("writer_locked", true), false) << status;
  // The default of -1 keeps a status without this field from passing as zero active mutations.
  EXPECT_EQ(status.value("active_mutations", -1), 0) << status;

  // The next chunk is refused and its connection closed.
  client.send_binary(write_frame(4));
  json refused = json::object();
  // The answers to the 64 earlier frames were never read and may be queued ahead of this refusal.
  // Eighty reads are enough to pass one reply for each of them.
  for (int i = 0; i < 80 && refused.value("action", "") != "binary"; ++i) {
    refused = read_json(client);
    if (refused.empty()) break;
  }
  EXPECT_EQ(refused.value("/error/code"_json_pointer, ""), "SERVICE_UNAVAILABLE") << refused;
  // The role reported is "draining", though no slot role was configured for this node.
  EXPECT_EQ(refused.value("/error/details/slot_role"_json_pointer, ""), "draining") << refused;
  EXPECT_EQ(client.read().close_code, 1013);

  // The signal must end in an orderly exit with status 0, not in a kill.
  EXPECT_EQ(node.wait_exit(std::chrono::seconds(30)), 0) << node.stderr_text();
}

}  // namespace
}  // namespace qel::test
