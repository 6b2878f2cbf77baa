// Deeply nested JSON sent by a client: refused as malformed text with the
// connection kept open, however deep, and the node keeps serving.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

using nlohmann::json;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Well-formed at any depth, so only the nesting can cause a refusal. Depth 2 gives [[1]], and
// depth 400000 gives 800001 bytes.
std::string nested_arrays(std::size_t depth) {
  return repeat("[", depth) + "1" + repeat("]", depth);
}

// Each level costs six bytes, five to open and one to close, so depth 400000 makes 2400001 bytes.
std::string nested_objects(std::size_t depth) {
  return repeat("{\"a\":", depth) + "1" + repeat("}", depth);
}

struct DeepMessage {
  const char* label;
  std::string text;
};

// Compared byte for byte, so key order and message text count too. The action stays "unknown" even
// for the case whose text names a read.
const char* const kInvalidJsonReply =
    R"({"action":"unknown","error":{"code":"INVALID_INPUT","details":{"reason":"invalid JSON"},"message":"Некорректные поля запроса"},"protocol":"v3","status":"error"})";

TEST(DeepJson, IsRefusedAsInvalidJsonAndTheConnectionStaysOpen) {
  NodeProcess node{QEL_BIN_DIR};
  ASSERT_EQ(node.start(), "");
  WsTestClient client{std::chrono::seconds(30)};
  ASSERT_FALSE(client.connect(node.ws_port()));

  // The last entry hides its depth in an extra member x behind ordinary read fields, so a good
  // beginning must not carry the message through.
  const std::vector<DeepMessage> messages = {
      {"arrays_100k", nested_arrays(100000)},
      {"arrays_400k", nested_arrays(400000)},
      {"objects_100k", nested_objects(100000)},
      {"objects_400k", nested_objects(400000)},
      {"deep_member_of_a_valid_read",
       R"({"action":"read","protocol":"v3","block_id":"0123456789abcdef","nonce_id":"n","x":)" +
           nested_arrays(100000) + "}"},
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message.label);
    client.send_text(message.text);
    const WsMessage reply = client.read();
    ASSERT_TRUE(reply.ok) << reply.error.message();
    EXPECT_EQ(reply.data, kInvalidJsonReply);

    // Sent on the same connection before the next deep message, so a refusal that closed it fails
    // under the label of the case that caused it.
    client.send_text(R"({"action":"ping"})");
    const WsMessage pong = client.read();
    ASSERT_TRUE(pong.ok) << pong.error.message();
    EXPECT_EQ(json::parse(pong.data, nullptr, false).value("action", ""), "pong");
  }
  EXPECT_TRUE(node.running());
  EXPECT_EQ(node.get("/healthz").status, 200);
}

}  // namespace
}  // namespace qel::test
