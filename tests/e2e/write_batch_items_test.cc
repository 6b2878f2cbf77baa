// One check of a write batch item serves both transfers: through the real
// node, every broken item is refused the same way inline and binary, before
// anything is stored or the relay is asked, and the refusal names the item.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/batch_client.h"
#include "tests/support/node_process.h"

namespace qel::test::write_batch_items {
namespace {

using nlohmann::json;

constexpr const char* kGood = "00000000000077a0";
constexpr const char* kItemBlock = "00000000000077a1";

// An item of either transfer; the broken one is second, after a good one.
json item(bool binary, const std::string& item_id, const std::string& block_id) {
  json entry = binary ? binary_entry(item_id, block_id, 4) : json_entry(item_id, block_id, "body");
  // Both transfers take "auth" and "auth_kind" alike.
  entry.erase("auth_kind");
  entry["auth"] = {{"kind", "block_sig"}};
  return entry;
}

struct ItemCase {
  const char* name;
  void (*edit)(json& entry);
  std::string code;
  bool names_item_id;  // the broken item has a request_id to name
};

const std::vector<ItemCase> kItemCases = {
    {"no nonce_id", [](json& e) { e.erase("nonce_id"); }, "INVALID_INPUT", true},
    {"empty nonce_id", [](json& e) { e["nonce_id"] = ""; }, "INVALID_INPUT", true},
    {"no request_id", [](json& e) { e.erase("request_id"); }, "INVALID_INPUT", false},
    {"empty request_id", [](json& e) { e["request_id"] = ""; }, "INVALID_INPUT", false},
    {"request_id of the first item", [](json& e) { e["request_id"] = "first"; },
     "INVALID_INPUT", true},
    {"no signature", [](json& e) { e.erase("signature"); }, "INVALID_INPUT", true},
    {"signature not base64url", [](json& e) { e["signature"] = "ab+c="; }, "INVALID_INPUT",
     true},
    {"no auth kind", [](json& e) { e.erase("auth"); }, "INVALID_INPUT", true},
    {"other auth kind", [](json& e) { e["auth"] = {{"kind", "nonce"}}; }, "INVALID_INPUT", true},
    {"other crypto_profile", [](json& e) { e["crypto_profile"] = "rsa"; },
     "UNSUPPORTED_PROTOCOL", true},
};

class WriteBatchItems : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(node_.start(), "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
  }

  NodeProcess node_{QEL_BIN_DIR};
  BatchClient client_;
};

TEST_F(WriteBatchItems, BothTransfersRefuseEveryBrokenItemNamingIt) {
  ASSERT_TRUE(node_.relay().clear_requests());
  int round = 0;
  for (const ItemCase& c : kItemCases) {
    json answers[2];
    for (const bool binary : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (binary ? ", binary" : ", inline"));
      json broken = item(binary, "second", kItemBlock);
      c.edit(broken);
      const std::string batch_id = "items-" + std::to_string(round++);
      json reply = client_.call(
          write_batch(batch_id, binary ? "binary_chunks" : "json_b64",
                      {item(binary, "first", kGood), broken}));
      ASSERT_EQ(reply.value("status", ""), "error") << reply;
      // The opening's refusal (binary) or the batch's outcome (inline).
      EXPECT_EQ(reply["action"], binary ? "write_batch" : "write_batch_complete") << reply;
      EXPECT_EQ(reply["batch_id"], batch_id);
      EXPECT_EQ(reply["error"]["code"], c.code) << reply;
      json& details = reply["error"]["details"];
      EXPECT_EQ(details["item_index"], 1) << reply;
      EXPECT_EQ(details["block_id"], kItemBlock) << reply;
      if (c.names_item_id) {
        EXPECT_EQ(details.value("item_id", ""), broken["request_id"]) << reply;
      }
      EXPECT_EQ(details.value("reason", "").rfind("requests[1].", 0), 0u) << reply;
      answers[binary] = details;
    }
    // One check: the same details on both transfers.
    EXPECT_EQ(answers[0], answers[1]) << c.name;
  }
  EXPECT_EQ(client_.read_block(kGood), "!BLOCK_NOT_FOUND");
  EXPECT_EQ(client_.read_block(kItemBlock), "!BLOCK_NOT_FOUND");
  // No item reached the relay.
  const json requests = node_.relay().requests();
  ASSERT_TRUE(requests.is_array());
  for (const json& request : requests) {
    EXPECT_EQ(request.value("target", "").find("/block/validate"), std::string::npos) << request;
  }
}

// A batch id no frame can carry is refused when the batch opens.
TEST_F(WriteBatchItems, BinaryBatchIdLongerThanAFrameCarriesIsRefusedAtTheOpening) {
  const std::string batch_id(256, 'w');
  json reply =
      client_.call(write_batch(batch_id, "binary_chunks", {item(true, "first", kGood)}));
  EXPECT_EQ(reply["action"], "write_batch") << reply;
  EXPECT_EQ(reply["error"]["code"], "INVALID_INPUT") << reply;
  EXPECT_EQ(reply["error"]["details"]["reason"], "batch_id longer than 255 bytes") << reply;
  EXPECT_EQ(client_.call(finish_batch(batch_id))["error"]["code"], "BATCH_NOT_FOUND");
}

}  // namespace
}  // namespace qel::test::write_batch_items
