// SIGTERM while work is still pending (relay checks waiting for a slow relay,
// a change queued behind one of them, writes waiting for their peers'
// acknowledgements): the node stops in order with exit code 0, every request
// it took still gets its one line in the requests stream, the writer lock is
// given up (a next start on the same directories serves), and every change
// answered ok is stored. QEL_STOP_REPEATS runs each case that many times
// (default 1).

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <map>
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
};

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

// The request `reply` answers, among those of `sent` not answered yet: by
// its request_id (refusals carry it), else the first of its action and
// block. sent.size() when none is.
std::size_t request_answered(const std::vector<json>& sent, const std::vector<json>& replies,
                             const json& reply) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (!replies[i].is_null()) continue;
    const json& request = sent[i];
    if (reply.contains("request_id") ? reply["request_id"] == request["request_id"]
                                     : reply.value("action", "") == request["action"] &&
                                           reply.value("block_id", "") == request["block_id"]) {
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
      case Pending::quorum:
        break;
    }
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
      }
      request["request_id"] = "stop-" + std::to_string(round) + "-" + std::to_string(i);
      out.push_back(std::move(request));
    }
    return out;
  }

  // Every line of the requests stream, by request_id.
  std::map<std::string, int> request_lines() const {
    std::map<std::string, int> lines;
    for (const json& line :
         telemetry::testing::read_jsonl(node_.telemetry_dir() + "/requests.jsonl")) {
      ++lines[line.value("request_id", "")];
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
  if (c.pending == Pending::reads) {
    BlockClient writer;
    ASSERT_EQ(writer.connect(node_.ws_port()), "");
    ASSERT_EQ(writer.call(block_write_request(kRoundsReadBlock, "read me")).value("status", ""),
              "ok");
  }
  int answered_ok = 0;
  int unanswered = 0;
  for (int round = 0; round < stop_repeats(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    script_relay();
    const std::vector<json> sent = requests(round);
    {
      WsTestClient client(seconds(30));
      ASSERT_FALSE(client.connect(node_.ws_port()));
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
      std::vector<json> replies(sent.size());  // null: none came
      for (;;) {
        const WsMessage message = client.read();
        if (!message.ok) {
          EXPECT_EQ(message.close_code, 1001) << message.error.message();
          break;
        }
        const json reply = json::parse(message.data);
        const std::size_t i = request_answered(sent, replies, reply);
        ASSERT_LT(i, sent.size()) << "a reply to no request: " << reply;
        replies[i] = reply;
      }
      for (std::size_t i = 0; i < sent.size(); ++i) {
        if (replies[i].is_null()) {
          ++unanswered;
          continue;
        }
        if (sent[i]["action"] != "write") continue;
        const bool ok = replies[i].value("status", "") == "ok";
        answered_ok += ok;
        expected_[sent[i]["block_id"]] = ok ? write_body(sent[i]) : std::string();
      }
      // A change queued behind one the stop cut off is not started either.
      if (c.pending == Pending::queued_change) {
        EXPECT_TRUE(replies[0].is_null() && replies[1].is_null()) << replies[0] << replies[1];
        expected_[sent.front()["block_id"]] = "";
      }
    }
    ASSERT_EQ(node_.wait_exit(seconds(60)), 0) << node_.stderr_text();
    EXPECT_NE(node_.stdout_text().rfind("Сервер остановлен.\n"), std::string::npos);
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(node_.stderr_text().find(report), std::string::npos) << node_.stderr_text();
    }
    // Every request taken has its line, those still pending at the stop
    // included.
    const std::map<std::string, int> lines = request_lines();
    for (const json& request : sent) {
      const std::string id = request["request_id"];
      EXPECT_EQ(lines.count(id) ? lines.at(id) : 0, 1) << id;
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
