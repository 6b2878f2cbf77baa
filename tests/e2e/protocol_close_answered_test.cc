// Through the real node: a message that breaks the protocol (a reserved bit,
// an unknown opcode: 1002; a text that is not UTF-8: 1007) or is too long
// (1009) closes the connection only once every request taken before it is
// answered, each with its one "requests" line; and a signup refused by a
// draining node's gate is followed by the close the other changes get.

#include <csignal>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/node_process.h"
#include "tests/support/relay_double_answers.h"
#include "tests/support/ws_test_client.h"
#include "tests/telemetry/temp_dir.h"
#include "tests/transport/broken_frames.h"

namespace qel::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kProtocolCloseBlock = "00000000000079a1";
const std::string kProtocolClosePassword = "e2e-admin-secret";

class ProtocolCloseAnswered : public ::testing::TestWithParam<BrokenFrame> {
 protected:
  void SetUp() override {
    ASSERT_EQ(node_.start({.settings = {{"admin.password", "\"" + kProtocolClosePassword + "\""}}}), "");
    BlockClient client;
    ASSERT_EQ(client.connect(node_.ws_port()), "");
    ASSERT_EQ(client.call(block_write_request(kProtocolCloseBlock, "read me")).value("status", ""), "ok");
  }

  // Stops the node and returns its "requests" lines.
  std::vector<json> stop_and_read_lines() {
    node_.signal(SIGTERM);
    EXPECT_EQ(node_.wait_exit(seconds(60)), 0) << node_.stderr_text();
    return telemetry::testing::read_jsonl(node_.telemetry_dir() + "/requests.jsonl");
  }

  NodeProcess node_{QEL_BIN_DIR};
};

// Ten writes and ten reads pipelined behind a relay that answers after
// 500 ms, then the broken frame: all twenty are answered, then the close.
TEST_P(ProtocolCloseAnswered, RequestsBeforeTheBrokenFrameAreAnsweredThenTheClose) {
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
  slow.delay_ms = 500;
  ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify", slow, 0));
  ASSERT_TRUE(node_.relay().script("/block/validate", slow, 0));
  WsTestClient client(seconds(30));
  ASSERT_FALSE(client.connect(node_.ws_port()));
  for (int i = 0; i < 10; ++i) {
    char block[17];
    std::snprintf(block, sizeof block, "00000000000079%02x", 0x10 + i);
    json write = block_write_request(block, "pipelined " + std::to_string(i));
    write["request_id"] = "w" + std::to_string(i);
    client.send_text(write.dump());
    json read = block_read_request(kProtocolCloseBlock);
    read["request_id"] = "r" + std::to_string(i);
    client.send_text(read.dump());
  }
  ASSERT_FALSE(client.send_raw(GetParam().bytes));
  std::map<std::string, int> replies;  // by action, the ok ones
  for (;;) {
    const WsMessage message = client.read();
    if (!message.ok) {
      EXPECT_EQ(message.close_code, GetParam().close_code)
          << message.close_reason << "\n" << node_.stderr_text().substr(0, 3000);
      break;
    }
    const json reply = json::parse(message.data, nullptr, false);
    EXPECT_EQ(reply.value("status", ""), "ok") << message.data.substr(0, 200);
    ++replies[reply.value("action", "?")];
  }
  const std::vector<json> lines = stop_and_read_lines();
  std::map<std::string, std::vector<json>> logged;  // by request id
  for (const json& line : lines) logged[line.value("request_id", "")].push_back(line);
  EXPECT_EQ(replies["write"], 10);
  EXPECT_EQ(replies["read"], 10);
  for (const char kind : {'w', 'r'}) {
    for (int i = 0; i < 10; ++i) {
      const std::string id = kind + std::to_string(i);
      ASSERT_EQ(logged[id].size(), 1u) << id;
      EXPECT_TRUE(logged[id][0].value("ok", false)) << logged[id][0];
    }
  }
}

std::vector<BrokenFrame> protocol_close_cases() {
  std::vector<BrokenFrame> cases;
  for (const BrokenFrame& frame : broken_frames()) {
    const std::string name = frame.name;
    if (name == "ReservedBit" || name == "UnknownOpcode" || name == "InvalidUtf8" ||
        name == "Over16MiB") {
      cases.push_back(frame);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(BrokenFrames, ProtocolCloseAnswered, ::testing::ValuesIn(protocol_close_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A signup refused by a draining node's gate: the reads before it are
// answered, then the connection closes 1013; the ping after it is not taken.
TEST(SignupDuringDrain, RefusedThenTheConnectionClosesAfterWhatCameBefore) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = {{"admin.password", "\"" + kProtocolClosePassword + "\""}}}), "");
  {
    BlockClient writer;
    ASSERT_EQ(writer.connect(node.ws_port()), "");
    ASSERT_EQ(writer.call(block_write_request(kProtocolCloseBlock, "read me")).value("status", ""), "ok");
  }
  // New connections are closed at the upgrade while the node drains.
  WsTestClient client(seconds(20));
  ASSERT_FALSE(client.connect(node.ws_port()));
  const HttpReply drain =
      node.post("/internal/drain/start", {{"Authorization", "Bearer " + kProtocolClosePassword}});
  ASSERT_EQ(drain.status, 200) << drain.body;
  for (int i = 0; i < 3; ++i) client.send_text(block_read_request(kProtocolCloseBlock).dump());
  client.send_text(json{{"action", "signup"},
                        {"block_id", "5151515151515151"},
                        {"nonce_id", "signup-nonce"},
                        {"key_phrase", "k"},
                        {"additional_phrase", "a"},
                        {"output", "signup output"},
                        {"block_protected_secret", "secret-1"}}
                       .dump());
  client.send_text(R"({"action":"ping"})");
  std::map<std::string, int> answered;  // by action
  for (;;) {
    const WsMessage message = client.read();
    if (!message.ok) {
      EXPECT_EQ(message.close_code, 1013);
      EXPECT_EQ(message.close_reason, "SERVICE_UNAVAILABLE");
      break;
    }
    const json reply = json::parse(message.data, nullptr, false);
    const std::string action = reply.value("action", "?");
    ++answered[action];
    if (action == "signup") {
      EXPECT_EQ(reply.value("/error/code"_json_pointer, std::string()), "SERVICE_UNAVAILABLE");
      EXPECT_EQ(reply.value("/error/details/reason"_json_pointer, std::string()),
                "slot_not_accepting_mutations");
    } else {
      EXPECT_EQ(action, "read") << "not taken, yet answered: " << reply;
    }
  }
  EXPECT_EQ(answered["read"], 3);
  EXPECT_EQ(answered["signup"], 1);
}

}  // namespace
}  // namespace qel::test
