// Every item of a write batch is answered: in the ready reply and the
// results, or the whole batch is refused naming the item. An item the
// handler cannot take as sent (no id, no block, no body, a repeated id)
// used to be left out unsaid, and a binary item without "bytes" erased its
// block; a refused item's result carries a reason.

#include "tests/business/write_batch_fixture.h"
#include "tests/support/json_edits.h"

namespace qel::business::test {
namespace {

using nlohmann::json;
using qel::test::with;
using qel::test::without;

constexpr const char* kBlockA = "0000000000000a91";
constexpr const char* kBlockB = "0000000000000b91";

class BatchItemAnswers : public WriteBatchFixture {
 protected:
  void SetUp() override {
    WriteBatchFixture::SetUp();
    start();
    const json seeded = call(batch_request(
        "seed", "json_b64", {json_entry("a", kBlockA, "old-a"), json_entry("b", kBlockB, "old-b")}));
    ASSERT_EQ(seeded.value("status", ""), "ok") << seeded;
  }

  void expect_blocks_unchanged() {
    EXPECT_EQ(stored_body(kBlockA), "old-a");
    EXPECT_EQ(stored_body(kBlockB), "old-b");
  }
};

struct ItemFaultCase {
  const char* name;
  json second_item;  // the first is well formed
  std::string code;
  json details;
};

TEST_F(BatchItemAnswers, BinaryItemThatCannotBeTakenRefusesTheBatchNamingIt) {
  const json good = binary_entry("r0", kBlockA, 3);
  const ItemFaultCase cases[] = {
      {"NoRequestId", without(binary_entry("r1", kBlockB, 3), "request_id"), "INVALID_INPUT",
       {{"reason", "requests[1].request_id is required"}, {"item_index", 1},
        {"block_id", kBlockB}}},
      {"EmptyRequestId", binary_entry("", kBlockB, 3), "INVALID_INPUT",
       {{"reason", "requests[1].request_id is empty"}, {"item_index", 1}, {"block_id", kBlockB}}},
      {"NoBlockId", without(binary_entry("r1", kBlockB, 3), "block_id"), "INVALID_INPUT",
       {{"reason", "requests[1].block_id is required"}, {"item_index", 1}, {"item_id", "r1"}}},
      // Without "bytes" the item was stored with an empty body.
      {"NoBytes", without(binary_entry("r1", kBlockB, 3), "bytes"), "INVALID_INPUT",
       {{"reason", "requests[1].bytes is required"}, {"item_index", 1}, {"item_id", "r1"},
        {"block_id", kBlockB}}},
      {"ZeroBytes", binary_entry("r1", kBlockB, 0), "INVALID_INPUT",
       {{"reason", "requests[1].bytes is 0: a block's body is never empty"}, {"item_index", 1},
        {"item_id", "r1"}, {"block_id", kBlockB}}},
      // The later item replaced the earlier one, which was never written.
      {"RepeatedRequestId", binary_entry("r0", kBlockB, 3), "INVALID_INPUT",
       {{"reason", "requests[1].request_id repeats an earlier item's"}, {"item_index", 1},
        {"item_id", "r0"}, {"block_id", kBlockB}}},
  };
  for (const ItemFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = call(batch_request("b1", "binary_chunks", {good, c.second_item}));
    EXPECT_EQ(reply["action"], "write_batch");
    EXPECT_EQ(reply["batch_id"], "b1");
    EXPECT_EQ(reply["error"]["code"], c.code) << reply;
    EXPECT_EQ(reply["error"]["details"], c.details);
    // No batch was opened: its frames and finish meet nothing.
    EXPECT_EQ(finish("b1")["error"]["code"], "BATCH_NOT_FOUND");
    EXPECT_EQ(state_->budget->usage().open_streams, 0u);
    expect_blocks_unchanged();
  }
}

TEST_F(BatchItemAnswers, InlineItemThatCannotBeTakenRefusesTheBatchNamingIt) {
  const json good = json_entry("r0", kBlockA, "new-a");
  const json second = json_entry("r1", kBlockB, "new-b");
  const json named = {{"item_index", 1}, {"item_id", "r1"}, {"block_id", kBlockB}};
  const auto details = [&](const std::string& reason) {
    return with(named, "reason", reason);
  };
  const ItemFaultCase cases[] = {
      {"NoNonce", without(second, "nonce_id"), "INVALID_INPUT",
       details("requests[1].nonce_id is required")},
      {"NoData", without(second, "data_b64"), "INVALID_INPUT",
       details("requests[1].data_b64 is required")},
      {"EmptyData", with(second, "data_b64", ""), "INVALID_INPUT",
       details("requests[1].data_b64 is empty")},
      {"BlankData", with(second, "data_b64", " \n "), "INVALID_PAYLOAD",
       details("requests[1].data_b64 decodes to nothing")},
      {"PaddingOnly", with(second, "data_b64", "===="), "INVALID_PAYLOAD", nullptr},
      {"NoBlockId", without(second, "block_id"), "INVALID_INPUT",
       without(details("requests[1].block_id is required"), "block_id")},
  };
  const std::size_t relay_calls = relay().requests().size();
  for (const ItemFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = call(batch_request("j1", "json_b64", {good, c.second_item}));
    EXPECT_EQ(reply["action"], "write_batch_complete");
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["error"]["code"], c.code) << reply;
    if (c.details.is_null()) {
      EXPECT_NE(reply["error_details"].value("reason", ""), "") << reply;
    } else {
      EXPECT_EQ(reply["error_details"], c.details) << reply;
    }
    expect_blocks_unchanged();
  }
  // Refused before the relay was asked.
  EXPECT_EQ(relay().requests().size(), relay_calls);
}

// A refused item's result says why, as a single write's refusal does, and
// keeps the block's state beside it.
TEST_F(BatchItemAnswers, RefusedItemResultCarriesAReason) {
  for (const char* transfer : {"json_b64", "binary_chunks"}) {
    SCOPED_TRACE(transfer);
    const bool binary = std::string(transfer) == "binary_chunks";
    json stale = binary ? binary_entry("stale", kBlockA, 3) : json_entry("stale", kBlockA, "new");
    stale["expected_size"] = 999;
    json bad_id = binary ? binary_entry("bad-id", "not-a-block", 3)
                         : json_entry("bad-id", "not-a-block", "new");
    json reply = call(batch_request(std::string("c-") + transfer, transfer, {stale, bad_id}));
    if (binary) {
      ASSERT_EQ(reply["action"], "write_batch_ready") << reply;
      ASSERT_EQ(reply["items"].size(), 2u);
      chunk(std::string("c-") + transfer, "stale", 0, "new");
      chunk(std::string("c-") + transfer, "bad-id", 0, "new");
      reply = finish(std::string("c-") + transfer);
    }
    ASSERT_EQ(reply["results"].size(), 2u) << reply;
    for (const json& result : reply["results"]) {
      SCOPED_TRACE(result.dump());
      EXPECT_EQ(result["success"], false);
      EXPECT_NE(result["error_details"].value("reason", ""), "");
      if (result["item_id"] == "stale") {
        EXPECT_EQ(result["error"], "CONFLICT");
        EXPECT_EQ(result["error_details"]["current_size"], 5);
        EXPECT_EQ(result["current_size"], 5);
      } else {
        EXPECT_EQ(result["error"], "BLOCK_ID_INVALID");
      }
    }
    expect_blocks_unchanged();
  }
}

}  // namespace
}  // namespace qel::business::test
