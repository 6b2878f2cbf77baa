// Through the real node, the outcome on a request's "requests" line is the
// code its client read: one request refused by each kind of handler (the
// router, the field checks, a read, a write, the relay's checks, a peer
// action, an append, both batches), each line checked against what came on
// the wire. A read batch's item error is the batch's answer, not its
// refusal: the batch goes on and is ok.

#include <csignal>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/batch_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/node_process.h"
#include "tests/support/relay_double_answers.h"
#include "tests/support/ws_test_client.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kWrittenBlock = "00000000000079a1";
constexpr const char* kMissingBlock = "00000000000079a2";
constexpr const char* kNonce = "/wallet/nonce/verify";
constexpr const char* kValidate = "/block/validate";

// The code a reply refuses with; "" for one that refuses nothing.
std::string refusal_code(const json& message) {
  return message.value("/error/code"_json_pointer, std::string());
}

// A read batch's messages before its last one.
bool answer_goes_on(const json& message) {
  const std::string action = message.value("action", "");
  return action == "read_batch_ready" || action.rfind("read_batch_item_", 0) == 0;
}

struct Case {
  const char* label;
  json request;             // "request_id" is set from the case's index
  const char* code;         // what the client reads; null: ok
  const char* relay_path;   // the relay refuses this check once; null: none
  json opening = nullptr;   // sent and answered first, when not null
};

TEST(RefusalOutcomes, EachRefusalsLineCarriesTheCodeItsClientRead) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  WsTestClient client(seconds(20));
  ASSERT_FALSE(client.connect(node.ws_port()));
  const auto call = [&](const json& request) {
    client.send_text(request.dump());
    std::vector<json> messages;
    for (;;) {
      const WsMessage message = client.read();
      if (!message.ok) break;
      messages.push_back(json::parse(message.data, nullptr, false));
      if (!answer_goes_on(messages.back())) break;
    }
    return messages;
  };
  ASSERT_EQ(call(block_write_request(kWrittenBlock, "written")).back().value("status", ""), "ok");

  const json read_batch = {{"action", "read_batch"},
                           {"protocol", "v3"},
                           {"batch_id", "rb"},
                           {"nonce_id", "n"},
                           {"requests", json::array({{{"request_id", "item"},
                                                      {"block_id", kMissingBlock}}})}};
  json refused_batch = read_batch;
  refused_batch["batch_id"] = "rb-refused";
  json inline_item = json_entry("i-item", kMissingBlock, "x");
  inline_item["data_b64"] = "not base64!";
  json bad_body = block_write_request(kMissingBlock, "x");
  bad_body["data_b64"] = "not base64!";
  const Case cases[] = {
      {"a read answered", block_read_request(kWrittenBlock), nullptr, nullptr},
      {"router: unknown action", {{"action", "reed"}, {"protocol", "v3"}}, "INVALID_REQUEST",
       nullptr},
      {"router: no protocol", {{"action", "read"}, {"block_id", kWrittenBlock}},
       "UNSUPPORTED_PROTOCOL", nullptr},
      {"field checks: a block id of the wrong form",
       {{"action", "read"}, {"protocol", "v3"}, {"block_id", "XYZ"}, {"nonce_id", "n"}},
       "BLOCK_ID_INVALID", nullptr},
      {"read of a block never written", block_read_request(kMissingBlock), "BLOCK_NOT_FOUND",
       nullptr},
      {"write of a body that is not base64", bad_body, "INVALID_PAYLOAD", nullptr},
      {"the relay refuses a read's nonce", block_read_request(kWrittenBlock), "NONCE_INVALID",
       kNonce},
      {"the relay refuses a write", block_write_request(kMissingBlock, "refused"),
       "RELAY_REJECTED", kValidate},
      {"a peer's action from a client",
       {{"action", "sync_head"}, {"protocol", "v3"}, {"block_id", kWrittenBlock}},
       "PEER_NOT_TRUSTED", nullptr},
      {"an append finish with no stream open",
       {{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", kWrittenBlock},
        {"batch_id", "none"}},
       "STREAM_NOT_FOUND", nullptr},
      {"a write batch finish of no batch", finish_batch("none"), "BATCH_NOT_FOUND", nullptr},
      {"a write batch finished before its bytes came", finish_batch("wb-unfinished"),
       "INVALID_INPUT", nullptr,
       write_batch("wb-unfinished", "binary_chunks",
                   {binary_entry("w-item", kMissingBlock, 10)})},
      {"an inline write batch with a body that is not base64",
       write_batch("wb-inline", "json_b64", {inline_item}), "INVALID_PAYLOAD", nullptr},
      {"the relay refuses a read batch's nonce", refused_batch, "NONCE_INVALID", kNonce},
      {"a read batch whose item fails", read_batch, nullptr, nullptr},
  };
  std::vector<std::string> wire_codes;
  std::vector<std::vector<json>> answers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    if (!c.opening.is_null()) {
      ASSERT_EQ(call(c.opening).back().value("status", ""), "ok");
    }
    if (c.relay_path != nullptr) {
      ASSERT_TRUE(node.relay().script(c.relay_path, ScriptedAnswer::error(403, "REFUSED", "no")));
    }
    json request = c.request;
    request["request_id"] = "case-" + std::to_string(i);
    const std::vector<json> messages = call(request);
    ASSERT_FALSE(messages.empty());
    // Only a last reply refuses.
    const std::string code = refusal_code(messages.back());
    EXPECT_EQ(code, c.code ? c.code : "") << messages.back();
    wire_codes.push_back(code);
    answers.push_back(messages);
  }
  // The failing item's error came between the batch's ready and complete.
  const std::vector<json>& batch = answers.back();
  ASSERT_EQ(batch.size(), 3u) << batch.back();
  EXPECT_EQ(batch[1].value("action", ""), "read_batch_item_error");
  EXPECT_EQ(batch[1].value("error", ""), "BLOCK_NOT_FOUND");
  EXPECT_EQ(batch[2].value("action", ""), "read_batch_complete");

  node.signal(SIGTERM);
  ASSERT_EQ(node.wait_exit(seconds(60)), 0) << node.stderr_text();
  const std::vector<json> lines =
      telemetry::testing::read_jsonl(node.telemetry_dir() + "/requests.jsonl");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    std::vector<json> found;
    for (const json& line : lines) {
      if (line.value("request_id", "") == "case-" + std::to_string(i)) found.push_back(line);
    }
    ASSERT_EQ(found.size(), 1u);
    const std::string& code = wire_codes[i];
    EXPECT_EQ(found[0].value("ok", !code.empty()), code.empty()) << found[0];
    EXPECT_EQ(found[0]["error_code"], code.empty() ? json() : json(code)) << found[0];
  }
  // No handler answered a refusal as ok.
  EXPECT_EQ(node.stderr_text().find("answered as ok"), std::string::npos) << node.stderr_text();
}

}  // namespace
}  // namespace qel::test
