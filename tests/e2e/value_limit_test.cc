// Text messages of more JSON values than any request holds (a flood of
// tiny values, each of which the parser would build as a node many times
// its size): refused unbuilt, INVALID_INPUT with a reason naming the limit,
// the connection kept open; a batch of the largest size, each item with
// every member a write item reads, still reaches its handler.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

using nlohmann::json;

// limits.max_batch_items 100: 100 items of 32 values and 1,024 more.
constexpr const char* kLimitReason = "more JSON values than any request holds (limit 4224)";

// `[value,value,...]` of `count` values.
std::string flood_of(const std::string& value, std::size_t count) {
  std::string text = "[" + value;
  text.reserve(count * (value.size() + 1) + 1);
  for (std::size_t i = 1; i < count; ++i) text.append(",").append(value);
  return text + "]";
}

// A write batch of `items` items, each with the members a write item reads.
std::string full_batch(std::size_t items) {
  json requests = json::array();
  for (std::size_t i = 0; i < items; ++i) {
    requests.push_back({{"request_id", "r" + std::to_string(i)},
                        {"block_id", "00000000000000a1"},
                        {"nonce_id", "n"},
                        {"data_b64", "QQ=="},
                        {"signature", "s"},
                        {"auth", {{"kind", "block_sig"}}},
                        {"auth_kind", "block_sig"},
                        {"billing",
                         {{"billing_nonce_id", "b"},
                          {"nonce_id", "n"},
                          {"wallet_id", "w"},
                          {"server_wallet_id", "s"},
                          {"relay_wallet_id", "r"}}},
                        {"expected_size", 0},
                        {"base_head_hash", "h"},
                        {"lease_epoch", 0},
                        {"fencing_token", "f"},
                        {"replication_policy", "p"}});
  }
  return json{{"action", "write_batch"}, {"protocol", "v3"}, {"batch_id", "b"},
              {"requests", requests}}
      .dump();
}

TEST(ValueLimit, AFloodOfValuesIsRefusedUnbuiltAndTheConnectionStaysOpen) {
  NodeProcess node{QEL_BIN_DIR};
  ASSERT_EQ(node.start({.settings = {{"limits.max_batch_items", "100"}}}), "");
  WsTestClient client{std::chrono::seconds(30)};
  ASSERT_FALSE(client.connect(node.ws_port()));

  struct Flood {
    const char* label;
    std::string text;
  };
  const std::vector<Flood> floods = {
      {"objects", flood_of("{}", 4224)},  // with the outer array, one past the limit
      {"arrays", flood_of("[]", 1 << 20)},
      {"zeros", flood_of("0", (8 << 20) - 1)},  // 16 MiB less a byte
      {"members_of_a_request",
       R"({"action":"read","protocol":"v3","block_id":"0123456789abcdef","x":)" +
           flood_of("1", 5000) + "}"},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.label);
    client.send_text(flood.text);
    const WsMessage reply = client.read();
    ASSERT_TRUE(reply.ok) << reply.error.message();
    const json answer = json::parse(reply.data, nullptr, false);
    EXPECT_EQ(answer["error"]["code"], "INVALID_INPUT") << reply.data;
    EXPECT_EQ(answer["error"]["details"]["reason"], kLimitReason) << reply.data;

    client.send_text(R"({"action":"ping"})");
    const WsMessage pong = client.read();
    ASSERT_TRUE(pong.ok) << pong.error.message();
    EXPECT_EQ(json::parse(pong.data, nullptr, false).value("action", ""), "pong");
  }

  // The largest batch, each item with every member, is read: whatever its
  // handler answers, it is not the value limit.
  client.send_text(full_batch(100));
  const WsMessage reply = client.read();
  ASSERT_TRUE(reply.ok) << reply.error.message();
  EXPECT_EQ(reply.data.find("more JSON values"), std::string::npos) << reply.data;
  EXPECT_TRUE(node.running());
}

// A number is taken up to 1,000 characters and within a double's range:
// past the range the library refuses the text as not JSON, past the length
// it is refused unbuilt. Either way the connection stays open.
TEST(ValueLimit, NumbersAreTakenWithinADoublesRangeAndAThousandCharacters) {
  NodeProcess node{QEL_BIN_DIR};
  ASSERT_EQ(node.start(), "");
  WsTestClient client;
  ASSERT_FALSE(client.connect(node.ws_port()));
  struct Number {
    std::string text;
    const char* refusal;  // nullptr: taken
  };
  const std::vector<Number> numbers = {
      {"1e308", nullptr},
      {"1" + std::string(308, '0'), nullptr},  // 309 digits, 1e308
      {"0." + std::string(998, '1'), nullptr},  // 1,000 characters
      {"1e309", "invalid JSON"},
      {"-1e309", "invalid JSON"},
      {std::string(309, '9'), "invalid JSON"},  // above 1.8e308
      {std::string(310, '1'), "invalid JSON"},
      {std::string(1001, '1'), "a number longer than any request holds (limit 1000 characters)"},
  };
  for (const Number& number : numbers) {
    const std::string label = number.text.substr(0, 8) + " (" +
                              std::to_string(number.text.size()) + " characters)";
    client.send_text(R"({"action":"ping","x":)" + number.text + "}");
    const WsMessage reply = client.read();
    ASSERT_TRUE(reply.ok) << label << ": " << reply.error.message();
    const json answer = json::parse(reply.data, nullptr, false);
    if (number.refusal == nullptr) {
      EXPECT_EQ(answer.value("action", ""), "pong") << label << ": " << reply.data;
      continue;
    }
    EXPECT_EQ(answer.value("action", ""), "unknown") << label;
    EXPECT_EQ(answer.value("/error/code"_json_pointer, ""), "INVALID_INPUT") << label;
    EXPECT_EQ(answer.value("/error/details/reason"_json_pointer, ""), number.refusal) << label;
  }
}

}  // namespace
}  // namespace qel::test
