// Through the real node, each request gets one "requests" line with its own
// outcome, however the requests of a connection interleave: a refusal
// answered before an earlier request, a chunk frame refused while a read
// waits at the relay, a client that leaves before its answer, a relay
// refusal of an append's finish; and a message over the size limit closes
// the connection only once every request taken before it is answered. A
// reply the client never took whole is dropped, never ok; a close of the
// node's own that can still read (1013 during a drain) keeps taking a read
// batch's acknowledgements, so the batch finishes.

#include <csignal>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/append_client.h"
#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/e2e/read_batch_client.h"
#include "tests/support/node_process.h"
#include "tests/support/relay_double_answers.h"
#include "tests/support/ws_test_client.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kOutcomeBlock = "00000000000077a1";
constexpr const char* kLargeBlock = "00000000000077d9";  // a largest (4 MiB) block

class RequestOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(node_.start(), "");
    BlockClient client;
    ASSERT_EQ(client.connect(node_.ws_port()), "");
    ASSERT_EQ(client.call(block_write_request(kOutcomeBlock, "outcomes")).value("status", ""), "ok");
  }

  void write_large_block() {
    BlockClient client;
    ASSERT_EQ(client.connect(node_.ws_port()), "");
    ASSERT_EQ(client.call(block_write_request(kLargeBlock, std::string(4 << 20, 'L')))
                  .value("status", ""),
              "ok");
  }

  // The relay's nonce check answers after `delay_ms`, for the next `times`
  // checks.
  void slow_nonce(std::uint32_t delay_ms, std::uint32_t times = 1) {
    ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
    slow.delay_ms = delay_ms;
    ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify", slow, times));
  }

  // Stops the node and returns its "requests" lines.
  std::vector<json> stop_and_read_lines() {
    node_.signal(SIGTERM);
    EXPECT_EQ(node_.wait_exit(seconds(60)), 0) << node_.stderr_text();
    return telemetry::testing::read_jsonl(node_.telemetry_dir() + "/requests.jsonl");
  }

  static std::vector<json> named(const std::vector<json>& lines, const std::string& request_id) {
    std::vector<json> found;
    for (const json& line : lines) {
      if (line.value("request_id", "") == request_id) found.push_back(line);
    }
    return found;
  }

  static json read_request(const std::string& request_id) {
    json read = block_read_request(kOutcomeBlock);
    read["request_id"] = request_id;
    return read;
  }

  NodeProcess node_{QEL_BIN_DIR};
};

std::string refusal_code(const json& reply) {
  return reply.value("/error/code"_json_pointer, std::string());
}

TEST_F(RequestOutcomes, EachRequestOfAConnectionGetsItsOwnLine) {
  // A refusal answered before an earlier read that waits at the relay.
  {
    slow_nonce(1500);
    WsTestClient client(seconds(20));
    ASSERT_FALSE(client.connect(node_.ws_port()));
    json second = read_request("A-second");
    second["signature"] = "not base64url!";
    client.send_text(read_request("A-first").dump());
    client.send_text(second.dump());
    EXPECT_EQ(refusal_code(json::parse(client.read().data)), "INVALID_INPUT");
    EXPECT_EQ(json::parse(client.read().data).value("status", ""), "ok");
  }
  // A chunk frame refused while a read waits at the relay.
  {
    slow_nonce(1500);
    AppendClient client;
    ASSERT_EQ(client.connect(node_.ws_port()), "");
    client.send(read_request("B-read"));
    client.send_append_chunk(kOutcomeBlock, 0, "stray");
    const json frame_reply = client.read();
    EXPECT_EQ(refusal_code(frame_reply), "STREAM_NOT_FOUND") << frame_reply;
    EXPECT_EQ(client.read().value("status", ""), "ok");
  }
  // A client that leaves while its read waits at the relay.
  {
    slow_nonce(1500);
    WsTestClient client(seconds(20));
    ASSERT_FALSE(client.connect(node_.ws_port()));
    client.send_text(read_request("C-left").dump());
    std::this_thread::sleep_for(milliseconds(200));
    client.close();
  }
  // An append whose finish the relay refuses.
  {
    AppendClient client;
    ASSERT_EQ(client.connect(node_.ws_port()), "");
    const std::string block = "00000000000077d4";
    json entries = {{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", block},
                    {"batch_id", "D-batch"},      {"nonce_id", "n"},  {"request_id", "D-open"}};
    ASSERT_EQ(client.call(entries).value("action", ""), "append_ready");
    ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify",
                                     ScriptedAnswer::error(403, "NONCE_USED", "used")));
    client.send_append_chunk(block, 0, "appended");
    const json finish = client.call({{"action", "append_finish"}, {"protocol", "v3"},
                                     {"block_id", block}, {"batch_id", "D-batch"},
                                     {"request_id", "fin-nonce"}});
    EXPECT_EQ(refusal_code(finish), "NONCE_INVALID") << finish;
  }
  std::this_thread::sleep_for(milliseconds(1800));  // C-left's relay check ends
  const std::vector<json> lines = stop_and_read_lines();

  const struct {
    const char* request_id;
    const char* action;
    const char* code;  // null: ok
    const char* dropped;
  } expected[] = {
      {"A-first", "read", nullptr, nullptr},
      {"A-second", "read", "INVALID_INPUT", nullptr},
      {"B-read", "read", nullptr, nullptr},
      {"C-left", "read", "dropped", "client closed"},
      {"D-open", "append_entries", nullptr, nullptr},
      {"fin-nonce", "append_finish", "NONCE_INVALID", nullptr},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.request_id);
    const std::vector<json> found = named(lines, e.request_id);
    ASSERT_EQ(found.size(), 1u);
    const json& line = found[0];
    EXPECT_EQ(line.value("action", ""), e.action) << line;
    EXPECT_EQ(line.value("ok", e.code == nullptr), e.code == nullptr) << line;
    EXPECT_EQ(line["error_code"], e.code ? json(e.code) : json()) << line;
    EXPECT_EQ(line.value("dropped", ""), e.dropped ? e.dropped : "") << line;
  }
  // The frames: the stray one refused, the append's taken; nothing carries
  // the relay's own code, which the client never got.
  std::map<std::string, int> frames;
  for (const json& line : lines) {
    EXPECT_NE(line.value("error_code", json()), json("NONCE_USED")) << line;
    if (line.value("action", "") != "QELA") continue;
    ++frames[line.value("ok", false) ? "ok" : line.value("error_code", "")];
  }
  EXPECT_EQ(frames["STREAM_NOT_FOUND"], 1);
  EXPECT_EQ(frames["ok"], 1);
  EXPECT_EQ(frames.size(), 2u);
}

// Ten writes and ten reads pipelined behind a slow relay, then a message
// whose header declares more than the largest message: all twenty are
// answered before the close 1009.
TEST_F(RequestOutcomes, OversizedMessageClosesAfterTheRequestsBeforeItAreAnswered) {
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
  slow.delay_ms = 500;
  ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify", slow, 0));
  ASSERT_TRUE(node_.relay().script("/block/validate", slow, 0));
  WsTestClient client(seconds(30));
  ASSERT_FALSE(client.connect(node_.ws_port()));
  for (int i = 0; i < 10; ++i) {
    char block[17];
    std::snprintf(block, sizeof block, "00000000000078%02x", i);
    json write = block_write_request(block, "pipelined " + std::to_string(i));
    write["request_id"] = "w" + std::to_string(i);
    client.send_text(write.dump());
    client.send_text(read_request("r" + std::to_string(i)).dump());
  }
  // The message's first bytes follow its header, as a client sending it
  // would send them.
  ASSERT_FALSE(client.send_frame_header(17ull << 20, true));
  ASSERT_FALSE(client.send_raw(std::string(64 << 10, 'x')));
  std::map<std::string, int> answers;  // by action, the ok ones
  for (;;) {
    const WsMessage message = client.read();
    if (!message.ok) {
      EXPECT_EQ(message.close_code, 1009) << node_.stderr_text().substr(0, 3000);
      break;
    }
    const json reply = json::parse(message.data, nullptr, false);
    EXPECT_EQ(reply.value("status", ""), "ok") << message.data.substr(0, 200);
    ++answers[reply.value("action", "?")];
  }
  EXPECT_EQ(answers["write"], 10);
  EXPECT_EQ(answers["read"], 10);
  const std::vector<json> lines = stop_and_read_lines();
  int logged_ok = 0;
  for (const json& line : lines) {
    const std::string id = line.value("request_id", "");
    if (!id.empty() && (id[0] == 'w' || id[0] == 'r') && line.value("ok", false)) ++logged_ok;
  }
  EXPECT_EQ(logged_ok, 20);
}

json block_read(const std::string& block, const std::string& request_id) {
  json read = block_read_request(block);
  read["request_id"] = request_id;
  return read;
}

// The client stops reading during a large reply, then sends its close frame
// and reads nothing: none of the seven replies reached it whole (the large
// one stalls in its buffers, the others queue behind it).
TEST_F(RequestOutcomes, RepliesAClientNeverTookAreDroppedNotOk) {
  write_large_block();
  WsTestClient client(seconds(20));
  client.set_receive_buffer(4096);
  ASSERT_FALSE(client.connect(node_.ws_port()));
  std::vector<std::string> ids = {"P-large"};
  client.send_text(block_read(kLargeBlock, "P-large").dump());
  // The large reply fills the connection first; the rest queue behind it.
  std::this_thread::sleep_for(seconds(1));
  for (int i = 0; i < 5; ++i) {
    ids.push_back("P-ping" + std::to_string(i));
    client.send_text(json{{"action", "ping"}, {"request_id", ids.back()}}.dump());
  }
  ids.push_back("P-small");
  client.send_text(block_read(kOutcomeBlock, "P-small").dump());
  std::this_thread::sleep_for(seconds(1));
  // A masked close frame, code 1000, written straight on the connection.
  ASSERT_FALSE(client.send_raw(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)));
  std::this_thread::sleep_for(seconds(1));
  client.reset();
  const std::vector<json> lines = stop_and_read_lines();
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const std::vector<json> found = named(lines, id);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].value("ok", true), false) << found[0];
    EXPECT_EQ(found[0].value("error_code", ""), "dropped") << found[0];
    EXPECT_EQ(found[0].value("dropped", ""), "client closed") << found[0];
  }
}

// A read batch waiting for acknowledgements when a change is refused during
// a drain (close 1013): the client goes on acknowledging, the batch
// finishes whole before the close, and its line is ok.
TEST_F(RequestOutcomes, ReadBatchFinishesWhenAckedUnderTheDrainsClose) {
  write_large_block();
  ReadBatchClient client;
  ASSERT_EQ(client.connect(node_.ws_port()), "");
  const std::string batch = "acked-under-close";
  client.send({{"action", "read_batch"},
               {"protocol", "v3"},
               {"batch_id", batch},
               {"nonce_id", "batch-nonce"},
               {"request_id", "B-batch"},
               {"requests", json::array({{{"request_id", "B-item"}, {"block_id", kLargeBlock}}})}});
  // The first window of frames, unacknowledged.
  std::vector<DataFrame> unacked;
  while (unacked.size() < 4) {
    const BatchEvent event = client.next();
    ASSERT_TRUE(event.ok);
    if (event.binary) unacked.push_back(event.frame);
  }
  node_.signal(SIGTERM);
  ASSERT_TRUE(node_.wait_for_stdout("drain...")) << node_.stdout_text();
  json write = block_write_request(kOutcomeBlock, "refused");
  write["request_id"] = "B-write";
  client.send(write);
  for (const DataFrame& frame : unacked) {
    client.ack(batch, frame.item_id, frame.offset + frame.data.size());
  }
  std::string body;
  for (const DataFrame& frame : unacked) body += frame.data;
  bool refused = false;
  bool complete = false;
  std::uint16_t close_code = 0;
  for (BatchEvent event = client.next();; event = client.next()) {
    if (!event.ok) {
      close_code = event.close_code;
      break;
    }
    if (event.binary) {
      body += event.frame.data;
      client.ack(batch, event.frame.item_id, event.frame.offset + event.frame.data.size());
      continue;
    }
    const std::string action = event.text.value("action", "");
    if (action == "write") {
      EXPECT_EQ(event.text.value("/error/code"_json_pointer, std::string()), "SERVICE_UNAVAILABLE");
      refused = true;
    }
    if (action == "read_batch_complete") complete = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(complete) << node_.stderr_text().substr(0, 3000);
  EXPECT_EQ(body.size(), std::size_t{4} << 20);
  EXPECT_EQ(close_code, 1013);
  const std::vector<json> lines = stop_and_read_lines();
  const std::vector<json> batch_line = named(lines, "B-batch");
  ASSERT_EQ(batch_line.size(), 1u);
  EXPECT_EQ(batch_line[0].value("ok", false), true) << batch_line[0];
}

}  // namespace
}  // namespace qel::test
