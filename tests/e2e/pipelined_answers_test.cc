// A client that sends every kind of request at once, without waiting for a
// reply, and matches each reply to its request as the README says: by its
// action (the request's for a refusal, the step's for a success) and the
// block_id or batch_id of its request. Every request gets exactly one final
// answer: none missing, none twice, none that fits two requests.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/frame_builder.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test::pipelined_answers {
namespace {

using nlohmann::json;

// One request in flight and the answers that may end it.
struct Pending {
  std::string label;
  std::string action;                  // a refusal carries it
  std::vector<std::string> successes;  // the actions of its success
  std::string block_id = {};           // the ids a reply must carry, when set
  std::string batch_id = {};
  std::string message_id = {};
  int answers = 0;
};

bool ends(const Pending& p, const json& reply) {
  const std::string action = reply.value("action", "");
  const bool refusal = reply.value("status", "") == "error";
  const bool listed =
      std::find(p.successes.begin(), p.successes.end(), action) != p.successes.end();
  if (refusal) {
    // A write batch's outcome, refused too, may come as write_batch_complete.
    if (action != p.action && !(listed && action == "write_batch_complete")) return false;
  } else if (!listed) {
    return false;
  }
  if (!p.block_id.empty() && reply.value("block_id", "") != p.block_id) return false;
  if (!p.batch_id.empty() && reply.value("batch_id", "") != p.batch_id) return false;
  if (!p.message_id.empty() && reply.value("message_id", "") != p.message_id) return false;
  return true;
}

std::string frame(std::string_view magic, std::initializer_list<std::string_view> ids,
                  std::uint64_t offset, int offset_width, const std::string& data,
                  std::uint64_t record_len = 0, bool has_record_len = false) {
  FrameBuilder builder;
  builder.text(magic);
  for (std::string_view id : ids) builder.field(id);
  if (has_record_len) builder.be(record_len, 4);
  builder.be(offset, offset_width).be(data.size(), 4).text(data);
  return builder.str();
}

json with_protocol(json request) {
  request["protocol"] = "v3";
  return request;
}

TEST(PipelinedAnswers, EveryRequestOfASessionGetsExactlyOneAnswerMatchedByActionAndIds) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  WsTestClient client(std::chrono::seconds(30));
  ASSERT_FALSE(client.connect(node.ws_port()));

  std::vector<Pending> pending;
  auto text = [&](const json& request, Pending expect) {
    client.send_text(request.dump());
    pending.push_back(std::move(expect));
  };
  const std::string sig = kTestSignature;
  const json signed_auth = {{"kind", "block_sig"}};

  text({{"action", "ping"}}, {"ping", "ping", {"pong"}});
  text({{"action", "heartbeat"}, {"message_id", "hb-1"}},
       {"heartbeat", "heartbeat", {"heartbeat_ack"}, "", "", "hb-1"});
  text({{"action", "get_wallet_id"}}, {"wallet", "get_wallet_id", {"get_wallet_id"}});
  text(block_write_request("00000000000055a1", "written"),
       {"write", "write", {"write"}, "00000000000055a1"});
  text(block_write_request("NOT-HEX", "x"), {"write refused", "write", {}, "NOT-HEX"});
  text(block_read_request("00000000000055a1"), {"read", "read", {"read"}, "00000000000055a1"});

  // An append stored, and one whose finish is refused (more than declared).
  text(with_protocol({{"action", "append_entries"}, {"block_id", "00000000000055b1"},
                      {"batch_id", "ap-1"}, {"nonce_id", "n"}, {"bytes", 5}}),
       {"append_entries ap-1", "append_entries", {"append_ready"}, "00000000000055b1", "ap-1"});
  client.send_binary(frame("QELA", {"00000000000055b1"}, 0, 8, "hello"));
  text(with_protocol({{"action", "append_finish"}, {"block_id", "00000000000055b1"},
                      {"batch_id", "ap-1"}}),
       {"append_finish ap-1", "append_finish", {"append_complete"}, "00000000000055b1", "ap-1"});
  text(with_protocol({{"action", "append_entries"}, {"block_id", "00000000000055b2"},
                      {"batch_id", "ap-2"}, {"nonce_id", "n"}, {"bytes", 3}}),
       {"append_entries ap-2", "append_entries", {"append_ready"}, "00000000000055b2", "ap-2"});
  client.send_binary(frame("QELA", {"00000000000055b2"}, 0, 8, "toolong"));
  text(with_protocol({{"action", "append_finish"}, {"block_id", "00000000000055b2"},
                      {"batch_id", "ap-2"}}),
       {"append_finish ap-2", "append_finish", {"append_complete"}, "00000000000055b2", "ap-2"});
  text(with_protocol({{"action", "append_finish"}, {"block_id", "00000000000055b3"},
                      {"batch_id", "ap-x"}}),
       {"append_finish unopened", "append_finish", {}, "00000000000055b3", "ap-x"});

  // An append batch stored, and one refused at its opening with its finish.
  text(with_protocol({{"action", "append_batch"}, {"batch_id", "ab-1"}, {"nonce_id", "n"},
                      {"blocks", {{{"block_id", "00000000000055c1"}},
                                  {{"block_id", "00000000000055c2"}}}},
                      {"records_count", 2}}),
       {"append_batch ab-1", "append_batch", {"append_batch_ready"}, "", "ab-1"});
  client.send_binary(frame("QELR", {"ab-1", "1"}, 0, 4, "second", 6, true));
  client.send_binary(frame("QELR", {"ab-1", "0"}, 0, 4, "first", 5, true));
  text(with_protocol({{"action", "append_batch_finish"}, {"batch_id", "ab-1"}}),
       {"append_batch_finish ab-1", "append_batch_finish", {"append_batch_complete"}, "", "ab-1"});
  text(with_protocol({{"action", "append_batch"}, {"batch_id", "ab-2"}, {"nonce_id", "n"},
                      {"blocks", {{{"block_id", "00000000000055c3"}}, {{"block_id", "NOT-HEX"}}}},
                      {"records_count", 2}}),
       {"append_batch ab-2", "append_batch", {}, "", "ab-2"});
  text(with_protocol({{"action", "append_batch_finish"}, {"batch_id", "ab-2"}}),
       {"append_batch_finish ab-2", "append_batch_finish", {}, "", "ab-2"});

  // Write batches of both transfers, and a finish of none.
  text(with_protocol({{"action", "write_batch"}, {"batch_id", "wb-1"},
                      {"requests", {{{"request_id", "i1"}, {"block_id", "00000000000055d1"},
                                     {"nonce_id", "n"}, {"signature", sig}, {"auth", signed_auth},
                                     {"data_b64", to_base64("inline")}}}}}),
       {"write_batch wb-1", "write_batch", {"write_batch_complete"}, "", "wb-1"});
  text(with_protocol({{"action", "write_batch"}, {"batch_id", "wb-2"}, {"transfer", "binary_chunks"},
                      {"requests", {{{"request_id", "i2"}, {"block_id", "00000000000055d2"},
                                     {"nonce_id", "n"}, {"signature", sig}, {"auth", signed_auth},
                                     {"bytes", 6}}}}}),
       {"write_batch wb-2", "write_batch", {"write_batch_ready"}, "", "wb-2"});
  client.send_binary(frame("QELW", {"wb-2", "i2"}, 0, 8, "binary"));
  text(with_protocol({{"action", "write_batch_finish"}, {"batch_id", "wb-2"}}),
       {"write_batch_finish wb-2", "write_batch_finish", {"write_batch_complete"}, "", "wb-2"});
  text(with_protocol({{"action", "write_batch_finish"}, {"batch_id", "wb-x"}}),
       {"write_batch_finish unopened", "write_batch_finish", {}, "", "wb-x"});

  // A read batch (its item messages are the batch's, not answers), a resume
  // and an action the node does not know.
  text(with_protocol({{"action", "read_batch"}, {"batch_id", "rb-1"}, {"nonce_id", "n"},
                      {"requests", {{{"request_id", "r1"}, {"block_id", "00000000000055a1"}}}}}),
       {"read_batch rb-1", "read_batch", {"read_batch_ready"}, "", "rb-1"});
  text(with_protocol({{"action", "read_batch_resume"}, {"batch_id", "rb-9"}}),
       {"read_batch_resume", "read_batch_resume", {}, "", "rb-9"});
  text(with_protocol({{"action", "frobnicate"}, {"batch_id", "fr-1"}}),
       {"unknown action", "frobnicate", {}, "", "fr-1"});

  // Every answer is read, the read batch's frames acknowledged; a ping sent
  // last after the read batch completed ends the session.
  int stream_messages = 0;
  bool read_batch_done = false;
  bool last_ping_sent = false;
  std::vector<json> unmatched;
  std::vector<json> ambiguous;
  for (int guard = 0; guard < 200; ++guard) {
    const WsMessage message = client.read();
    if (!message.ok) {
      ADD_FAILURE() << "no reply came in time: " << message.error.message();
      break;
    }
    if (message.binary) {
      ASSERT_EQ(message.data.compare(0, 4, "QEL2"), 0);
      // One frame of the one item: acknowledge all of it.
      const std::size_t length = message.data.size() - (4 + 1 + 4 + 1 + 2 + 8 + 4);
      client.send_text(with_protocol({{"action", "read_batch_ack"}, {"batch_id", "rb-1"},
                                      {"item_id", "r1"}, {"next_offset", length}})
                           .dump());
      continue;
    }
    const json reply = json::parse(message.data);
    const std::string action = reply.value("action", "");
    if (action.rfind("read_batch_item_", 0) == 0 || action == "read_batch_complete") {
      EXPECT_EQ(reply["batch_id"], "rb-1") << reply;
      ++stream_messages;
      if (action == "read_batch_complete") read_batch_done = true;
    } else {
      int matches = 0;
      for (Pending& p : pending) {
        if (ends(p, reply)) {
          ++matches;
          ++p.answers;
        }
      }
      if (matches == 0) unmatched.push_back(reply);
      if (matches > 1) ambiguous.push_back(reply);
    }
    bool all_answered = read_batch_done;
    for (const Pending& p : pending) all_answered = all_answered && p.answers > 0;
    if (all_answered && !last_ping_sent) {
      // Its pong is the session's end, not an answer to match.
      last_ping_sent = true;
      client.send_text(R"({"action":"ping"})");
      const WsMessage last = client.read();
      ASSERT_TRUE(last.ok);
      ASSERT_FALSE(last.binary);
      EXPECT_EQ(json::parse(last.data)["action"], "pong") << "after every answer: " << last.data;
      break;
    }
  }
  EXPECT_EQ(unmatched, std::vector<json>{});
  EXPECT_EQ(ambiguous, std::vector<json>{});
  for (const Pending& p : pending) EXPECT_EQ(p.answers, 1) << p.label;
  EXPECT_GE(stream_messages, 2);  // the item's messages and the completion
  EXPECT_TRUE(read_batch_done);
}

}  // namespace
}  // namespace qel::test::pipelined_answers
