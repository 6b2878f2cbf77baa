// SIGTERM while work is still pending (relay checks waiting for a slow relay,
// a change queued behind one of them, writes waiting for their peers'
// acknowledgements, append finishes behind their nonce check beside an
// append left open, read batches holding frames the client never
// acknowledges): the node stops in order with exit code 0, every request it
// took gets its one line in the requests stream, "dropped" for "stopping"
// when no last reply came, the writer lock is given up (a next start on the
// same directories serves), and every change answered ok is stored.
// QEL_STOP_REPEATS runs each case that many times (default 1).

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/message_requests.h"
#include "tests/e2e/pipelined_rounds.h"
#include "tests/e2e/replication_double.h"
#include "tests/support/eventually.h"
#include "tests/support/node_process.h"
#include "tests/support/relay_double_answers.h"
#include "tests/support/ws_test_client.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

int stop_repeats() {
  const char* text = std::getenv("QEL_STOP_REPEATS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 1;
}

enum class Pending {
  writes,         // writes of distinct blocks, each behind its relay check
  reads,          // reads of one block, each behind its relay check
  queued_change,  // a write waiting for the relay, a second write of its block behind it
  quorum,         // writes stored and waiting for peers' acknowledgements
  append_finish,  // append finishes behind their nonce check, another append open
  append_batch_finish,  // append batch finishes likewise, another batch open
  read_batch_held,      // read batches whose frames wait for acknowledgements
};

struct StopCase {
  const char* name;
  Pending pending;
  int requests;
  std::uint32_t relay_delay_ms;  // every answer of the checked path (0: at once)
  bool relay_pool;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

const StopCase kStopCases[] = {
    {"OneWriteBehindA15sRelayNoPool", Pending::writes, 1, 15000, false},
    {"OneWriteBehindA15sRelayPooled", Pending::writes, 1, 15000, true},
    {"FiftyWritesBehindA3sRelayNoPool", Pending::writes, 50, 3000, false},
    {"FiftyReadsBehindA3sRelayPooled", Pending::reads, 50, 3000, true},
    {"SecondWriteOfABlockQueuedBehindAPendingOne", Pending::queued_change, 2, 15000, false},
    {"StrictQuorumWritesWaitingForAcks", Pending::quorum, 5, 0, true},
    {"StrictQuorumWritesWaitingForAcksNoPool", Pending::quorum, 5, 0, false},
    {"AppendFinishesBehindA15sRelayNoPool", Pending::append_finish, 3, 15000, false},
    {"AppendFinishesBehindA3sRelayPooled", Pending::append_finish, 20, 3000, true},
    {"AppendBatchFinishesBehindA15sRelayPooled", Pending::append_batch_finish, 3, 15000, true},
    {"AppendBatchFinishesBehindA3sRelayNoPool", Pending::append_batch_finish, 20, 3000, false},
    {"ReadBatchesHoldingUnacknowledgedFrames", Pending::read_batch_held, 4, 0, true},
};

// What each append adds.
const std::string kAppended = "appended";

// A block of more frames than a read batch sends ahead of acknowledgements.
const std::string kHeldBlock = "5e00000000000002";
const std::string kHeldBody(3 << 20, 'h');

const char* kStopBlockPrefix = "57";

std::string stop_block(int i) {
  char block[17];
  std::snprintf(block, sizeof(block), "%s%014x", kStopBlockPrefix, i);
  return block;
}

std::string write_body(const json& write) {
  const auto bytes = protocol::base64_decode(write.value("data_b64", "")).bytes;
  return std::string(bytes.begin(), bytes.end());
}

void put_id(std::string& frame, const std::string& id) {
  frame += static_cast<char>(id.size());
  frame += id;
}

void put_number(std::string& frame, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) frame += static_cast<char>((value >> (8 * i)) & 0xff);
}

// "QELA": block id, 64-bit offset, 32-bit length, data.
std::string append_chunk_frame(const std::string& block, std::uint64_t offset,
                               const std::string& data) {
  std::string frame = "QELA";
  put_id(frame, block);
  put_number(frame, offset, 8);
  put_number(frame, data.size(), 4);
  return frame + data;
}

// "QELR": batch id, record id, 32-bit record length, offset and length, data.
std::string record_chunk_frame(const std::string& batch_id, const std::string& record_id,
                               const std::string& data) {
  std::string frame = "QELR";
  put_id(frame, batch_id);
  put_id(frame, record_id);
  put_number(frame, 0, 4);
  put_number(frame, 0, 4);
  put_number(frame, data.size(), 4);
  return frame + data;
}

json append_entries(const std::string& block, const std::string& batch_id) {
  return {{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", block},
          {"batch_id", batch_id},       {"nonce_id", "n-" + batch_id}};
}

json append_batch(const std::string& batch_id, const std::string& block) {
  return {{"action", "append_batch"},
          {"protocol", "v3"},
          {"batch_id", batch_id},
          {"nonce_id", "n-" + batch_id},
          {"blocks", json::array({{{"block_id", block}}})},
          {"records_count", 1}};
}

// Messages that answer a request only in part.
bool is_partial_reply(const json& reply) {
  static const char* const kPartial[] = {"append_ready",          "append_batch_ready",
                                         "read_batch_ready",      "read_batch_item_begin",
                                         "read_batch_item_end",   "read_batch_item_error"};
  const std::string action = reply.value("action", "");
  for (const char* partial : kPartial) {
    if (action == partial) return true;
  }
  return false;
}

// The action of a request's last reply when it succeeds.
std::string final_action(const std::string& action) {
  if (action == "append_finish") return "append_complete";
  if (action == "append_batch_finish") return "append_batch_complete";
  if (action == "read_batch") return "read_batch_complete";
  return action;
}

// A requests line's outcome: "ok", its error code, or why it was dropped.
std::string line_outcome(const json& line) {
  if (line.value("ok", false)) return "ok";
  if (line.contains("dropped")) return "dropped: " + line.value("dropped", "");
  return line.value("error_code", "?");
}

// What the line of a request answered by `reply` (null: none came) says.
std::string reply_outcome(const json& reply) {
  if (reply.is_null()) return "dropped: stopping";
  if (reply.value("status", "") != "error") return "ok";
  return reply.contains("error") ? reply["error"].value("code", "?") : "?";
}

// The request `reply` answers last, among those of `sent` not answered yet:
// by its request_id (refusals carry it), else the first whose success
// reply it is, by block or batch. sent.size() when none is.
std::size_t request_answered(const std::vector<json>& sent, const std::vector<json>& replies,
                             const json& reply) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (!replies[i].is_null()) continue;
    const json& request = sent[i];
    if (reply.contains("request_id") ? reply["request_id"] == request["request_id"]
                                     : reply.value("action", "") ==
                                               final_action(request["action"]) &&
                                           reply.value("block_id", "") ==
                                               request.value("block_id", "") &&
                                           reply.value("batch_id", "") ==
                                               request.value("batch_id", "")) {
      return i;
    }
  }
  return sent.size();
}

class NodeStopPending : public ::testing::TestWithParam<StopCase> {
 protected:
  NodeOptions options() const {
    const StopCase& c = GetParam();
    NodeOptions options;
    options.env = {std::string("STORAGE_RELAY_HTTP_POOL=") + (c.relay_pool ? "true" : "false")};
    if (c.pending == Pending::queued_change) {
      // The first write's check outlasts the stop instead of being retried.
      options.settings["relay.read_timeout_ms"] = "30000";
    }
    if (c.pending == Pending::quorum) {
      options.settings["storage_sync.enabled"] = "true";
      options.settings["storage_sync.peers"] = R"([{node_id: "peer-1", role: "active"}])";
      options.settings["storage_sync.quorum"] = "{strict_enabled: true, write_timeout_ms: 30000}";
    }
    return options;
  }

  void script_relay() {
    const StopCase& c = GetParam();
    ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
    slow.delay_ms = c.relay_delay_ms;
    switch (c.pending) {
      case Pending::writes:
        ASSERT_TRUE(node_.relay().script("/block/validate", slow, 0));
        break;
      case Pending::reads:
        ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify", slow, 0));
        break;
      case Pending::queued_change:
        // Only the first: the second write's check passes at once and its
        // store call waits for the first's turn.
        ASSERT_TRUE(node_.relay().script("/block/validate", slow, 1));
        break;
      case Pending::append_finish:
      case Pending::append_batch_finish:
        ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify", slow, 0));
        break;
      case Pending::quorum:
      case Pending::read_batch_held:
        break;
    }
  }

  // Opens what the round's finishes finish, and one more left open, each
  // with its data sent; their ready replies read. The request_ids of the
  // openings, each answered.
  std::vector<std::string> open_appends(WsTestClient& client, int round) const {
    const StopCase& c = GetParam();
    std::vector<std::string> opened;
    for (int i = 0; i <= c.requests; ++i) {
      const std::string block = stop_block(round * 100 + i);
      const std::string batch_id = append_batch_id(round, i);
      json opening = c.pending == Pending::append_finish ? append_entries(block, batch_id)
                                                         : append_batch(batch_id, block);
      opening["request_id"] = "open-" + batch_id;
      client.send_text(opening.dump());
      const WsMessage ready = client.read();
      EXPECT_TRUE(ready.ok && is_partial_reply(json::parse(ready.data))) << ready.data;
      opened.push_back(opening["request_id"]);
      client.send_binary(c.pending == Pending::append_finish
                             ? append_chunk_frame(block, 0, kAppended)
                             : record_chunk_frame(batch_id, "0", kAppended));
    }
    return opened;
  }

  static std::string append_batch_id(int round, int i) {
    return "ab-" + std::to_string(round) + "-" + std::to_string(i);
  }

  // The requests of one round, each with its request_id.
  std::vector<json> requests(int round) const {
    const StopCase& c = GetParam();
    std::vector<json> out;
    for (int i = 0; i < c.requests; ++i) {
      json request;
      switch (c.pending) {
        case Pending::reads:
          request = block_read_request(kRoundsReadBlock);
          break;
        case Pending::queued_change:
          request = block_write_request(stop_block(round * 100), "change " + std::to_string(i));
          break;
        case Pending::writes:
        case Pending::quorum:
          request = block_write_request(stop_block(round * 100 + i), "body " + std::to_string(i));
          break;
        case Pending::append_finish:
          request = {{"action", "append_finish"},
                     {"protocol", "v3"},
                     {"block_id", stop_block(round * 100 + i)},
                     {"batch_id", append_batch_id(round, i)}};
          break;
        case Pending::append_batch_finish:
          request = {{"action", "append_batch_finish"},
                     {"protocol", "v3"},
                     {"batch_id", append_batch_id(round, i)}};
          break;
        case Pending::read_batch_held: {
          const std::string batch_id = "rb-" + std::to_string(round) + "-" + std::to_string(i);
          request = {{"action", "read_batch"},
                     {"protocol", "v3"},
                     {"batch_id", batch_id},
                     {"nonce_id", "n-" + batch_id},
                     {"requests", json::array({{{"request_id", "item-" + batch_id},
                                                {"block_id", kHeldBlock}}})}};
          break;
        }
      }
      request["request_id"] = "stop-" + std::to_string(round) + "-" + std::to_string(i);
      out.push_back(std::move(request));
    }
    return out;
  }

  // Every line of the requests stream, by request_id.
  std::map<std::string, std::vector<json>> request_lines() const {
    std::map<std::string, std::vector<json>> lines;
    for (const json& line :
         telemetry::testing::read_jsonl(node_.telemetry_dir() + "/requests.jsonl")) {
      lines[line.value("request_id", "")].push_back(line);
    }
    return lines;
  }

  NodeProcess node_{QEL_BIN_DIR};
  // Each block's body when its write was answered ok, "" when it was
  // answered with a refusal.
  std::map<std::string, std::string> expected_;
};

TEST_P(NodeStopPending, SigtermExitsZeroGivesUpTheLockAndKeepsWhatWasAnswered) {
  const StopCase& c = GetParam();
  ASSERT_EQ(node_.start(options()), "");
  if (c.pending == Pending::reads || c.pending == Pending::read_batch_held) {
    BlockClient writer;
    ASSERT_EQ(writer.connect(node_.ws_port()), "");
    ASSERT_EQ(writer.call(block_write_request(kRoundsReadBlock, "read me")).value("status", ""),
              "ok");
    ASSERT_EQ(writer.call(block_write_request(kHeldBlock, kHeldBody)).value("status", ""), "ok");
  }
  int answered_ok = 0;
  int unanswered = 0;
  for (int round = 0; round < stop_repeats(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<json> sent = requests(round);
    std::vector<json> replies(sent.size());  // null: none came
    std::vector<std::string> opened;
    {
      WsTestClient client(seconds(30));
      ASSERT_FALSE(client.connect(node_.ws_port()));
      if (c.pending == Pending::append_finish || c.pending == Pending::append_batch_finish) {
        opened = open_appends(client, round);
      }
      script_relay();
      for (const json& request : sent) {
        const std::size_t checks = relay_bodies(node_, "/block/validate").size();
        client.send_text(request.dump());
        // The relay holds the first write's check; the second's passes and
        // its store call waits for the first's turn.
        if (c.pending == Pending::queued_change) {
          ASSERT_TRUE(eventually(
              [&] { return relay_bodies(node_, "/block/validate").size() > checks; }, seconds(10)));
        }
      }
      // The checks reach the relay, the quorum writes their wait.
      std::this_thread::sleep_for(milliseconds(300));
      node_.signal(SIGTERM);
      for (;;) {
        const WsMessage message = client.read();
        if (!message.ok) {
          EXPECT_EQ(message.close_code, 1001) << message.error.message();
          break;
        }
        if (message.binary) continue;  // a read batch's frame
        const json reply = json::parse(message.data);
        if (is_partial_reply(reply)) continue;
        const std::size_t i = request_answered(sent, replies, reply);
        ASSERT_LT(i, sent.size()) << "a reply to no request: " << reply;
        replies[i] = reply;
      }
      for (std::size_t i = 0; i < sent.size(); ++i) {
        if (replies[i].is_null()) {
          ++unanswered;
          continue;
        }
        const std::string action = sent[i]["action"];
        const bool ok = replies[i].value("status", "") == "ok";
        if (action == "write") {
          answered_ok += ok;
          expected_[sent[i]["block_id"]] = ok ? write_body(sent[i]) : std::string();
        }
        if (action == "append_finish" && ok) {
          ++answered_ok;
          expected_[sent[i]["block_id"]] = kAppended;
        }
        if (action == "append_batch_finish" && ok) {
          ++answered_ok;
          expected_[stop_block(round * 100 + static_cast<int>(i))] = kAppended;
        }
      }
      // A change queued behind one the stop cut off is not started either.
      if (c.pending == Pending::queued_change) {
        EXPECT_TRUE(replies[0].is_null() && replies[1].is_null()) << replies[0] << replies[1];
        expected_[sent.front()["block_id"]] = "";
      }
    }
    ASSERT_EQ(node_.wait_exit(seconds(60)), 0) << node_.stderr_text();
    // The reads that check what was stored wait for no slow relay.
    ASSERT_TRUE(node_.relay().clear_scripts());
    EXPECT_NE(node_.stdout_text().rfind("Сервер остановлен.\n"), std::string::npos);
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(node_.stderr_text().find(report), std::string::npos) << node_.stderr_text();
    }
    // Every request taken has its one line, those still pending at the
    // stop included: dropped for the stop when no last reply came. A read's
    // reply names no request, so the outcomes are compared as a whole.
    const std::map<std::string, std::vector<json>> lines = request_lines();
    std::multiset<std::string> written;
    std::multiset<std::string> received;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const std::string id = sent[i]["request_id"];
      const auto found = lines.find(id);
      ASSERT_TRUE(found != lines.end() && found->second.size() == 1) << id;
      written.insert(line_outcome(found->second.front()));
      received.insert(reply_outcome(replies[i]));
    }
    EXPECT_EQ(written, received);
    for (const std::string& id : opened) {
      const auto found = lines.find(id);
      ASSERT_TRUE(found != lines.end() && found->second.size() == 1) << id;
      EXPECT_EQ(found->second.front()["ok"], true) << found->second.front();
    }
    // The lock went with the process: the next start on the same
    // directories is the writer again.
    ASSERT_EQ(node_.start(options()), "");
    const std::vector<std::string> wrong = stored_mismatches(node_.ws_port(), expected_);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  }
  node_.signal(SIGTERM);
  EXPECT_EQ(node_.wait_exit(seconds(60)), 0) << node_.stderr_text();
  std::cout << c.name << ": " << stop_repeats() << " stops, " << answered_ok
            << " writes answered ok, " << unanswered << " requests pending at the stop"
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeStopPending, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
