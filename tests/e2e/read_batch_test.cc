// Read batches through the real node and the relay double, as a client
// reads them: items of every size byte for byte, the send window, blocks
// that change while they stream, refusals.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/read_batch_client.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

const std::string kReadSignature = "bWwtZHNhLTY1LXNpZw-_";

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

json write_request(const std::string& block_id, const std::string& body) {
  return {{"action", "write"},         {"protocol", "v3"},        {"block_id", block_id},
          {"nonce_id", "block-nonce"}, {"signature", kReadSignature}, {"auth_kind", "block_sig"},
          {"data_b64", to_base64(body)}};
}

struct ItemRequest {
  std::string request_id;
  std::string block_id;
};

json read_batch_request(const std::string& batch_id, const std::vector<ItemRequest>& items) {
  json requests = json::array();
  for (const auto& item : items) {
    requests.push_back({{"request_id", item.request_id}, {"block_id", item.block_id}});
  }
  return {{"action", "read_batch"},
          {"protocol", "v3"},
          {"batch_id", batch_id},
          {"nonce_id", "batch-nonce"},
          {"requests", requests}};
}

class ReadBatch : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> settings = {}) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
  }

  // Writes `body` as block `block_id`; returns the write reply.
  json write_block(const std::string& block_id, const std::string& body) {
    return client_.call(write_request(block_id, body));
  }

  // Opens a batch and returns its ready message (or the refusal).
  json open_batch(const std::string& batch_id, const std::vector<ItemRequest>& items) {
    return client_.call(read_batch_request(batch_id, items));
  }

  NodeProcess node_{QEL_BIN_DIR};
  ReadBatchClient client_;
};

// Both ways of serving an item: one whole read, or a range read per frame.
class ReadBatchModes : public ReadBatch, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadBatchModes, ItemsOfEverySizeArriveByteForByte) {
  start({{"storage.max_block_bytes", "8388608"},
         {"storage.streaming_read_fast_path", GetParam() ? "true" : "false"}});
  struct Block {
    std::string item_id;
    std::string block_id;
    std::string body;
  };
  const std::vector<Block> blocks = {
      {"one", "0000000000000b01", random_bytes(1, 1)},
      {"frame", "0000000000000b02", random_bytes(262144, 2)},
      {"large", "0000000000000b03", random_bytes(5 * 1048576 + 12345, 3)},
  };
  for (const Block& block : blocks) {
    ASSERT_EQ(write_block(block.block_id, block.body)["status"], "ok") << block.item_id;
  }
  // A block of 0 bytes, as an older node left it: a body without manifest.
  const std::string empty_path = node_.blocks_dir() + "/00/00/00/00/00/00/0b/0.0";
  std::filesystem::create_directories(std::filesystem::path(empty_path).parent_path());
  std::ofstream(empty_path, std::ios::binary).flush();

  const std::vector<ItemRequest> items = {{"empty", "0000000000000b00"},
                                          {"one", "0000000000000b01"},
                                          {"frame", "0000000000000b02"},
                                          {"missing", "0000000000000bff"},
                                          {"large", "0000000000000b03"}};
  const json ready = open_batch("sizes", items);
  ASSERT_EQ(ready["action"], "read_batch_ready") << ready;
  EXPECT_EQ(ready["chunk_size"], 262144);
  EXPECT_EQ(ready["max_in_flight"], 8);
  const BatchTranscript transcript = read_whole_batch(client_, "sizes");
  ASSERT_EQ(transcript.last["action"], "read_batch_complete") << transcript.last;
  EXPECT_EQ(transcript.last["status"], "ok");
  EXPECT_TRUE(transcript.frames_in_order);

  // Item by item in request order; frames only inside their item.
  std::vector<std::string> texts;
  for (const std::string& action : transcript.actions) {
    if (action != "frame") texts.push_back(action);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "read_batch_item_begin", "read_batch_item_end", "read_batch_item_begin",
                       "read_batch_item_end", "read_batch_item_begin", "read_batch_item_end",
                       "read_batch_item_error", "read_batch_item_begin", "read_batch_item_end",
                       "read_batch_complete"}));
  EXPECT_EQ(transcript.actions.size(), texts.size() + 1 + 1 + 21);

  std::vector<Block> expected = blocks;
  expected.push_back({"empty", "0000000000000b00", ""});
  for (const Block& block : expected) {
    const auto body = transcript.bodies.find(block.item_id);
    const std::string received = body == transcript.bodies.end() ? "" : body->second;
    EXPECT_TRUE(received == block.body) << block.item_id << " got " << received.size();
    const std::string sha3 = openssl_sha3(node_.path("scratch"), "", received);
    ASSERT_EQ(sha3.size(), 64u);
    EXPECT_EQ(transcript.begins.at(block.item_id)["head_hash"], sha3) << block.item_id;
    EXPECT_EQ(transcript.begins.at(block.item_id)["bytes"], block.body.size());
    EXPECT_EQ(transcript.ends.at(block.item_id)["bytes"], block.body.size());
    EXPECT_EQ(transcript.ends.at(block.item_id)["ok"], true);
  }
  const json& missing = transcript.errors.at("missing");
  EXPECT_EQ(missing["error"], "BLOCK_NOT_FOUND");
  EXPECT_EQ(missing["local_generation"], 0);
  EXPECT_EQ(missing["block_id"], "0000000000000bff");

  // One nonce check for the whole batch.
  const json requests = node_.relay().requests();
  std::vector<json> checks;
  for (const auto& request : requests) {
    if (request.value("target", "") == "/wallet/nonce/verify") checks.push_back(request["json"]);
  }
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0], json::parse(R"({"protocol":"v3","nonce_id":"batch-nonce","scope":"read",
      "block_ids":["0000000000000b00","0000000000000b01","0000000000000b02",
                   "0000000000000bff","0000000000000b03"]})"));
}

INSTANTIATE_TEST_SUITE_P(Serving, ReadBatchModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Streaming" : "Buffered"; });

// Counts the frames among `events`; every one must continue the item.
int count_frames(const std::vector<BatchEvent>& events, std::uint64_t& next_offset) {
  int frames = 0;
  for (const BatchEvent& event : events) {
    if (!event.ok || !event.binary || !event.frame.valid) return -1;
    if (event.frame.offset != next_offset) return -1;
    next_offset += event.frame.data.size();
    ++frames;
  }
  return frames;
}

TEST_F(ReadBatch, WindowOpensAsAcknowledgementsArrive) {
  start({{"limits.max_chunk_data_bytes", "1000"}});
  const std::string body = random_bytes(20000, 7);
  ASSERT_EQ(write_block("000000000000c001", body)["status"], "ok");
  ASSERT_EQ(open_batch("w", {{"r1", "000000000000c001"}})["action"], "read_batch_ready");
  ASSERT_EQ(client_.next().text["action"], "read_batch_item_begin");
  std::uint64_t next_offset = 0;
  std::vector<BatchEvent> first;
  for (int i = 0; i < 8; ++i) first.push_back(client_.next());
  ASSERT_EQ(count_frames(first, next_offset), 8);
  ASSERT_EQ(client_.drain().size(), 0u) << "a ninth frame before any acknowledgement";

  struct Step {
    const char* what;
    std::string batch_id;
    std::string item_id;
    json next_offset;  // null: the key is left out
    int frames;
  };
  const std::vector<Step> steps = {
      {"third frame acknowledges the first three", "w", "r1", 3000, 3},
      {"repeated acknowledgement frees one slot", "w", "r1", 3000, 1},
      {"no next_offset frees one slot", "w", "r1", nullptr, 1},
      {"unknown item: nothing", "w", "zz", 13000, 0},
      {"unknown batch: nothing", "other", "r1", 13000, 0},
  };
  for (const Step& step : steps) {
    client_.ack(step.batch_id, step.item_id, step.next_offset);
    EXPECT_EQ(count_frames(client_.drain(), next_offset), step.frames) << step.what;
  }
  // An offset that is not an unsigned integer is refused, never read as
  // another one, and moves nothing.
  for (const json& malformed : {json("4000"), json(4000.7), json(-5)}) {
    client_.ack("w", "r1", malformed);
    const std::vector<BatchEvent> events = client_.drain();
    ASSERT_EQ(events.size(), 1u) << malformed;
    EXPECT_EQ(events[0].text["error"]["details"]["reason"],
              "next_offset must be an unsigned integer");
  }
  client_.ack("w", "r1", 13000);
  EXPECT_EQ(count_frames(client_.drain(), next_offset), 7) << "cumulative over every frame sent";
  ASSERT_EQ(next_offset, body.size());
  client_.ack("w", "r1", 20000);
  EXPECT_EQ(client_.next().text["action"], "read_batch_item_end");
  EXPECT_EQ(client_.next().text["action"], "read_batch_complete");
  // A stray acknowledgement after the end moves nothing: no second end.
  client_.ack("w", "r1", 20000);
  EXPECT_EQ(client_.drain().size(), 0u);
}

TEST_F(ReadBatch, StreamingItemHasOneFrameInTheAir) {
  start({{"limits.max_chunk_data_bytes", "1000"}, {"storage.streaming_read_fast_path", "true"}});
  ASSERT_EQ(write_block("000000000000c002", random_bytes(5000, 8))["status"], "ok");
  ASSERT_EQ(open_batch("s", {{"r1", "000000000000c002"}})["action"], "read_batch_ready");
  ASSERT_EQ(client_.next().text["action"], "read_batch_item_begin");
  std::uint64_t next_offset = 0;
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(count_frames({client_.next()}, next_offset), 1) << round;
    ASSERT_EQ(client_.drain().size(), 0u) << round;
    client_.ack("s", "r1", next_offset);
  }
  EXPECT_EQ(client_.next().text["action"], "read_batch_item_end");
  EXPECT_EQ(client_.next().text["action"], "read_batch_complete");
}

TEST_F(ReadBatch, BlockRewrittenWhileStreamingEndsTheItemWithConflict) {
  start({{"limits.max_chunk_data_bytes", "1000"}, {"storage.streaming_read_fast_path", "true"}});
  struct Case {
    const char* what;
    std::size_t new_size;
  };
  const std::vector<Case> cases = {{"same size, other bytes", 3000},
                                   {"shrunk to what was sent", 1000},
                                   {"shrunk below what was sent", 10},
                                   {"grown", 5000}};
  const std::string block_id = "000000000000c003";
  int batch = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(write_block(block_id, random_bytes(3000, 9))["status"], "ok") << c.what;
    const std::string batch_id = "rewrite-" + std::to_string(++batch);
    ASSERT_EQ(open_batch(batch_id, {{"r1", block_id}, {"r2", block_id}})["action"],
              "read_batch_ready");
    ASSERT_EQ(client_.next().text["action"], "read_batch_item_begin") << c.what;
    const BatchEvent first = client_.next();
    ASSERT_TRUE(first.binary && first.frame.valid) << c.what;
    ASSERT_EQ(first.frame.data.size(), 1000u);

    const json rewritten = write_block(block_id, random_bytes(c.new_size, 10 + batch));
    ASSERT_EQ(rewritten["status"], "ok") << c.what;
    client_.ack(batch_id, "r1", 1000);
    const json error = client_.next().text;
    EXPECT_EQ(error["action"], "read_batch_item_error") << c.what;
    EXPECT_EQ(error["error"], "CONFLICT") << c.what;
    EXPECT_EQ(error["local_head_hash"], rewritten["head_hash"]) << c.what;
    // The next item reads the new version whole.
    const BatchTranscript rest = read_whole_batch(client_, batch_id);
    EXPECT_EQ(rest.last["action"], "read_batch_complete") << c.what;
    EXPECT_EQ(rest.begins.at("r2")["head_hash"], rewritten["head_hash"]) << c.what;
    EXPECT_EQ(rest.bodies.count("r2") ? rest.bodies.at("r2").size() : 0u, c.new_size) << c.what;
    EXPECT_TRUE(rest.frames_in_order) << c.what;
  }
}

TEST_F(ReadBatch, IdsAFrameCannotCarryAreRefused) {
  start();
  ASSERT_EQ(write_block("000000000000c004", "payload")["status"], "ok");
  const std::string longest(255, 'i');
  const std::string too_long(256, 'i');

  const json long_batch = open_batch(too_long, {{"r1", "000000000000c004"}});
  EXPECT_EQ(long_batch["error"]["code"], "INVALID_INPUT") << long_batch;
  EXPECT_EQ(long_batch.value("batch_id", ""), too_long);
  const json long_item = open_batch("b", {{"r1", "000000000000c004"}, {too_long, "000000000000c004"}});
  EXPECT_EQ(long_item["error"]["code"], "INVALID_INPUT") << long_item;
  EXPECT_EQ(long_item["batch_id"], "b");
  const json long_block = open_batch("b", {{"r1", std::string(256, 'c')}});
  EXPECT_EQ(long_block["error"]["code"], "INVALID_INPUT") << long_block;

  // Refusals leave the id free; 255 bytes still fit a frame.
  ASSERT_EQ(open_batch(longest, {{longest, "000000000000c004"}})["action"], "read_batch_ready");
  const BatchTranscript transcript = read_whole_batch(client_, longest);
  EXPECT_EQ(transcript.last["action"], "read_batch_complete");
  EXPECT_TRUE(transcript.frames_in_order);
  EXPECT_EQ(transcript.bodies.count(longest) ? transcript.bodies.at(longest) : "", "payload");
}

// The refusal is the request's one answer, in place of read_batch_ready.
TEST_F(ReadBatch, NonceRefusalAndRelayOutageAnswerNonceInvalid) {
  start({{"relay.max_retries", "0"}});
  ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify",
                                   ScriptedAnswer::error(403, "NONCE_EXPIRED", "expired")));
  const json refused = open_batch("n1", {{"r1", "000000000000c005"}});
  EXPECT_EQ(refused["action"], "read_batch") << refused;
  EXPECT_EQ(refused["error"]["code"], "NONCE_INVALID") << refused;
  EXPECT_EQ(refused["batch_id"], "n1");
  EXPECT_EQ(refused["error"]["details"],
            json({{"reason", "nonce invalid"},
                  {"relay_error", "expired"},
                  {"relay_code", "NONCE_EXPIRED"},
                  {"http_status", 403}}));
  // The refused batch keeps its id on this connection.
  EXPECT_EQ(open_batch("n1", {{"r1", "000000000000c005"}})["error"]["code"], "CONFLICT");

  ScriptedAnswer outage;
  outage.close_without_answer = true;
  ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify", outage, 0));
  const json down = open_batch("n2", {{"r1", "000000000000c005"}});
  EXPECT_EQ(down["action"], "read_batch") << down;
  EXPECT_EQ(down["error"]["code"], "NONCE_INVALID") << down;
  EXPECT_EQ(down["batch_id"], "n2");
  EXPECT_FALSE(down["error"]["details"].value("relay_code", "").empty()) << down;
  ASSERT_TRUE(node_.relay().clear_scripts());
}

TEST_F(ReadBatch, ResumeIsAlwaysRefused) {
  start();
  struct Case {
    json request;
    bool has_batch_id;
  };
  const std::vector<Case> cases = {
      {{{"action", "read_batch_resume"}, {"protocol", "v3"}, {"batch_id", "b-77"}}, true},
      {{{"action", "read_batch_resume"}, {"protocol", "v3"}}, false},
  };
  for (const Case& c : cases) {
    const json reply = client_.call(c.request);
    EXPECT_EQ(reply["error"]["code"], "INVALID_REQUEST") << reply;
    EXPECT_EQ(reply["error"]["details"]["reason"],
              "read_batch_resume not supported, use read_batch to start a new batch");
    EXPECT_EQ(reply.contains("batch_id"), c.has_batch_id) << reply;
  }
}

}  // namespace
}  // namespace qel::test
