// Fields of the wrong type and batch items the node cannot take as sent,
// through the real node: each is refused with a reason naming the field or
// the item, and every block reads back as it was. Before, a condition
// written as text was dropped and the write made unconditionally, a binary
// item without "bytes" erased its block, and malformed items were left out
// of a batch that still answered ok.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/append_client.h"
#include "tests/e2e/batch_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

// Two blocks, so that a batch can pair an item the node would take with one it must refuse, and
// both can be checked afterwards.
constexpr const char* kBlockA = "00000000000091a1";
constexpr const char* kBlockB = "00000000000091b2";

// Each test gets its own node with both blocks already written, so a test may change a block
// without affecting the next one.
class FieldTypesNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(node_.start({}), "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
    // Each body is "old " and the 16-character block id, 20 bytes in all. The sizes the tests
    // name, such as 999, therefore never match it.
    for (const char* block : {kBlockA, kBlockB}) {
      const json written = client_.call(block_write_request(block, std::string("old ") + block));
      ASSERT_EQ(written.value("status", ""), "ok") << written;
    }
  }

  void expect_blocks_unchanged() {
    EXPECT_EQ(client_.read_block(kBlockA), std::string("old ") + kBlockA);
    EXPECT_EQ(client_.read_block(kBlockB), std::string("old ") + kBlockB);
  }

  // Takes only a refusal: on a const json, operator[] needs the key to be present, and value()
  // needs details to be an object. Details without a reason give an empty string.
  static std::string reason_of(const json& reply) {
    return reply["error"]["details"].value("reason", "");
  }

  NodeProcess node_{QEL_BIN_DIR};
  BatchClient client_;
};

// Tries each bad condition at two doors, a plain write and the opening of an append, and expects
// the same code and reason from both.
TEST_F(FieldTypesNode, ConditionOfTheWrongTypeIsRefusedNotDropped) {
  const std::string size_reason = "expected_size must be an unsigned integer";
  // The number cases are those the JSON parser does not hold as unsigned: 6.0 and 1e3 become
  // floating point although their values are whole, -1 is signed, and 18446744073709551616 is
  // 2^64, one past the largest 64-bit value, so it becomes floating point too.
  const struct {
    const char* member;
    const char* value;  // as the client's text has it
    std::string reason;
  } cases[] = {
      {"expected_size", R"("999")", size_reason},
      {"expected_size", "6.0", size_reason},
      {"expected_size", "1e3", size_reason},
      {"expected_size", "-1", size_reason},
      {"expected_size", "18446744073709551616", size_reason},
      {"base_head_hash", "5", "base_head_hash must be a string"},
      {"lease_epoch", R"("2")", "lease_epoch must be an unsigned integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "=" + c.value);
    json write = block_write_request(kBlockA, "overwritten");
    write[c.member] = json::parse(c.value);
    const json reply = client_.call(write);
    EXPECT_EQ(reply["error"]["code"], "INVALID_INPUT") << reply;
    EXPECT_EQ(reason_of(reply), c.reason);
    EXPECT_EQ(reply["block_id"], kBlockA);

    // Everything but the added condition is well formed, so the refusal can only come from that
    // member. It answers the opening itself, so no chunk is sent.
    json append = {{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", kBlockA},
                   {"batch_id", "a1"},           {"nonce_id", "n"},   {"bytes", 4}};
    append[c.member] = json::parse(c.value);
    const json refused = client_.call(append);
    EXPECT_EQ(refused["action"], "append_entries");
    EXPECT_EQ(refused["error"]["code"], "INVALID_INPUT") << refused;
    EXPECT_EQ(reason_of(refused), c.reason);
    expect_blocks_unchanged();
  }
  // The same condition as a number is kept.
  json write = block_write_request(kBlockA, "overwritten");
  // 999 differs from the 20 bytes stored, so CONFLICT shows that the condition was compared rather
  // than ignored.
  write["expected_size"] = 999;
  EXPECT_EQ(client_.call(write)["error"]["code"], "CONFLICT");
  expect_blocks_unchanged();
}

// The first item is good in each case and the second is not. Block A keeping its old body shows
// that the good item was not applied on its own.
TEST_F(FieldTypesNode, BatchItemThatCannotBeTakenRefusesTheBatchNamingIt) {
  const json good_inline = json_entry("r0", kBlockA, "new");
  const json inline_item = json_entry("r1", kBlockB, "new");
  const json good_binary = binary_entry("r0", kBlockA, 3);
  json no_bytes = binary_entry("r1", kBlockB, 3);
  no_bytes.erase("bytes");
  json no_id = binary_entry("r1", kBlockB, 3);
  no_id.erase("request_id");
  json no_nonce = inline_item;
  no_nonce.erase("nonce_id");
  json no_data = inline_item;
  no_data.erase("data_b64");
  // Takes JSON text rather than a plain string, so one helper can give data_b64 any type: "null"
  // becomes a null and a quoted pair becomes an empty string. Each call changes its own copy of
  // the item.
  const auto with_data = [&](const char* value) {
    json item = inline_item;
    item["data_b64"] = json::parse(value);
    return item;
  };
  // An empty data_b64 is refused as INVALID_INPUT, while one of two spaces gets as far as
  // decoding, yields no bytes and is INVALID_PAYLOAD.
  const struct {
    const char* transfer;
    json second;
    const char* code;
    std::string reason;
  } cases[] = {
      {"binary_chunks", no_bytes, "INVALID_INPUT", "requests[1].bytes is required"},
      {"binary_chunks", binary_entry("r1", kBlockB, 0), "INVALID_INPUT",
       "requests[1].bytes is 0: a block's body is never empty"},
      {"binary_chunks", no_id, "INVALID_INPUT", "requests[1].request_id is required"},
      {"json_b64", no_nonce, "INVALID_INPUT", "requests[1].nonce_id is required"},
      {"json_b64", no_data, "INVALID_INPUT", "requests[1].data_b64 is required"},
      {"json_b64", with_data(R"("")"), "INVALID_INPUT", "requests[1].data_b64 is empty"},
      {"json_b64", with_data(R"("  ")"), "INVALID_PAYLOAD",
       "requests[1].data_b64 decodes to nothing"},
      {"json_b64", with_data("null"), "INVALID_INPUT", "requests[1].data_b64 must be a string"},
      {"json_b64", with_data("7"), "INVALID_INPUT", "requests[1].data_b64 must be a string"},
      {"json_b64", with_data("[]"), "INVALID_INPUT", "requests[1].data_b64 must be a string"},
      {"json_b64", with_data("{}"), "INVALID_INPUT", "requests[1].data_b64 must be a string"},
      {"json_b64", with_data("true"), "INVALID_INPUT", "requests[1].data_b64 must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second.dump());
    // The good item has to suit the transfer, a byte count for binary chunks or data_b64 for
    // inline, or it would be refused before the second item.
    const bool binary = std::string(c.transfer) == "binary_chunks";
    const json reply = client_.call(
        write_batch("fb", c.transfer, {binary ? good_binary : good_inline, c.second}));
    EXPECT_EQ(reply["status"], "error") << reply;
    const json& error = reply["error"];
    EXPECT_EQ(error["code"], c.code) << reply;
    // The details may stand beside the error or inside it, so both places are accepted.
    const json& details = reply.contains("error_details") ? reply["error_details"] : error["details"];
    EXPECT_EQ(details.value("reason", ""), c.reason) << reply;
    // Counted from zero, so 1 is the second item, matching requests[1] in the reason.
    EXPECT_EQ(details["item_index"], 1) << reply;
    if (binary) {
      // Nothing was opened: a frame and a finish meet no batch.
      client_.chunk("fb", "r0", 0, "new");
      // The frame gets a refusal of its own, which is read here so that the finish below is
      // matched with its own reply.
      EXPECT_EQ(client_.next()["error"]["code"], "BATCH_NOT_FOUND");
      EXPECT_EQ(client_.call(finish_batch("fb"))["error"]["code"], "BATCH_NOT_FOUND");
    }
    expect_blocks_unchanged();
  }
}

// Conditions of the right type that do not hold are no reason to refuse the opening: the batch
// becomes ready, and each item reports its conflict in the results of the finish.
TEST_F(FieldTypesNode, RefusedItemOfABatchSaysWhy) {
  json stale = binary_entry("stale", kBlockA, 3);
  stale["expected_size"] = 999;
  json moved = binary_entry("moved", kBlockB, 3);
  moved["base_head_hash"] = std::string(64, '0');
  const json ready = client_.call(write_batch("rb", "binary_chunks", {stale, moved}));
  ASSERT_EQ(ready["action"], "write_batch_ready") << ready;
  ASSERT_EQ(ready["items"].size(), 2u);
  // Three bytes each, as declared, so the size of the body cannot be what refuses the item.
  client_.chunk("rb", "stale", 0, "new");
  client_.chunk("rb", "moved", 0, "new");
  const json done = client_.call(finish_batch("rb"));
  ASSERT_EQ(done["results"].size(), 2u) << done;
  for (const json& result : done["results"]) {
    EXPECT_EQ(result["success"], false) << result;
    EXPECT_EQ(result["error"], "CONFLICT") << result;
    EXPECT_NE(result["error_details"].value("reason", ""), "") << result;
  }
  expect_blocks_unchanged();
}

// The append runs on a connection of its own, so the other client can read the block while the
// append is still open.
TEST_F(FieldTypesNode, AppendFinishForAnotherBatchLeavesTheOpenAppendAlone) {
  AppendClient append;
  ASSERT_EQ(append.connect(node_.ws_port()), "");
  const json ready = append.call({{"action", "append_entries"}, {"protocol", "v3"},
                                  {"block_id", kBlockA}, {"batch_id", "mine"},
                                  {"nonce_id", "n"}, {"bytes", 5}});
  ASSERT_EQ(ready["action"], "append_ready") << ready;
  // Offset 0 counts from the start of the appended bytes, not of the block, which already holds
  // 20. The five bytes sent are all that was declared.
  append.send_append_chunk(kBlockA, 0, " tail");
  // Names the right block but another batch, so the block id alone must not be enough to finish
  // the append.
  const json other = append.call({{"action", "append_finish"}, {"protocol", "v3"},
                                  {"block_id", kBlockA}, {"batch_id", "theirs"}});
  EXPECT_EQ(other["error"]["code"], "STREAM_NOT_FOUND") << other;
  EXPECT_NE(reason_of(other), "");
  // The chunk has been sent by now, yet the block must still read as before, since only the
  // matching finish adds it.
  expect_blocks_unchanged();
  const json done = append.call({{"action", "append_finish"}, {"protocol", "v3"},
                                 {"block_id", kBlockA}, {"batch_id", "mine"}});
  EXPECT_EQ(done["action"], "append_complete") << done;
  EXPECT_EQ(client_.read_block(kBlockA), std::string("old ") + kBlockA + " tail");
}

// Both values are strings that could be read as the intended type, "yes" as true and "0" as zero,
// and must be refused rather than converted.
TEST_F(FieldTypesNode, PeerFieldOfTheWrongTypeIsRefusedByName) {
  const json reply = client_.call({{"action", "sync_compare_block"}, {"protocol", "v3"},
                                   {"block_id", kBlockA}, {"deep_scrub", "yes"}});
  EXPECT_EQ(reply["error"]["code"], "INVALID_INPUT") << reply;
  EXPECT_EQ(reason_of(reply), "deep_scrub must be a boolean");
  const json chunk = client_.call({{"action", "sync_get_chunk"}, {"protocol", "v3"},
                                   {"block_id", kBlockA}, {"offset", "0"}});
  EXPECT_EQ(reason_of(chunk), "offset must be an unsigned integer") << chunk;
}

}  // namespace
}  // namespace qel::test
