// When the node closes a connection of its own accord (a change refused by
// the writer gate during a drain or after SIGTERM, a chunk frame refused
// there, a message that gives way 1013 to a full spill space), every request
// the client sent before the refused one is answered first; every change
// answered ok is stored and every change refused is not, as read back after a
// restart. QEL_CLOSE_ROUNDS sets how many rounds of each kind the round
// tests run (default 3).

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/pipelined_rounds.h"
#include "tests/support/eventually.h"
#include "tests/support/frame_builder.h"
#include "tests/support/node_process.h"
#include "tests/support/relay_double_answers.h"
#include "tests/support/ws_test_client.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPassword = "e2e-admin-secret";
constexpr std::uint64_t kMiB = 1024 * 1024;

int rounds() {
  const char* text = std::getenv("QEL_CLOSE_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

std::string describe(const std::vector<RoundRequest>& requests, const RoundEnd& end) {
  std::string text = "close " + std::to_string(end.close_code) + " " + end.close_reason + ":";
  for (const RoundRequest& r : requests) {
    text += " " + std::to_string(static_cast<int>(r.kind)) + (r.answered ? "+" : "-") +
            (r.refusal.empty() ? "" : r.refusal.substr(0, 3));
  }
  for (const std::string& stray : end.stray) text += "\n stray: " + stray;
  return text;
}

// read_round, and when a request was refused by the gate, the close that
// follows (every request may have been answered before it, the refused one
// being the last).
RoundEnd read_to_the_end(WsTestClient& client, std::vector<RoundRequest>& requests) {
  RoundEnd end = read_round(client, requests);
  if (end.close_code == 0 && first_refused(requests, "SERVICE_UNAVAILABLE") < requests.size()) {
    const WsMessage close = client.read();
    end.close_code = close.close_code;
    end.close_reason = close.ok ? "reply after the last: " + close.data : close.close_reason;
  }
  return end;
}

class NodeCloseAnswered : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> settings = {}) {
    settings["admin.password"] = "\"" + kPassword + "\"";
    ASSERT_EQ(node_.start({.settings = settings}), "");
  }

  void admin(const std::string& target) {
    const HttpReply reply = node_.post(target, {{"Authorization", "Bearer " + kPassword}});
    ASSERT_EQ(reply.status, 200) << target << ": " << reply.body;
  }

  void write_read_block() {
    BlockClient client;
    ASSERT_EQ(client.connect(node_.ws_port()), "");
    ASSERT_EQ(client.call(block_write_request(kRoundsReadBlock, "read me")).value("status", ""),
              "ok");
  }

  // Checks one round's outcome: with the gate's refusal at r, every request
  // before r is answered and the connection closed `code`; with none,
  // every request answered.
  void check_round(const std::vector<RoundRequest>& requests, const RoundEnd& end,
                   const std::string& refusal, std::uint16_t code) {
    const std::size_t r = first_refused(requests, refusal);
    for (std::size_t i = 0; i < r; ++i) {
      ASSERT_TRUE(requests[i].answered) << "request " << i << " unanswered; "
                                        << describe(requests, end);
    }
    if (r < requests.size()) {
      EXPECT_EQ(end.close_code, code) << describe(requests, end);
      for (std::size_t i = r + 1; i < requests.size(); ++i) {
        // Nothing after the refused one was taken.
        EXPECT_TRUE(!requests[i].answered || requests[i].kind == RoundRequest::Kind::ping ||
                    requests[i].kind == RoundRequest::Kind::read || !requests[i].ok)
            << "request " << i << " after the refused " << r << "; " << describe(requests, end);
      }
    }
    EXPECT_TRUE(end.stray.empty()) << describe(requests, end);
    ++rounds_run_;
    if (r < requests.size()) ++rounds_refused_;
  }

  void restart_and_check_stored() {
    node_.signal(SIGTERM);
    ASSERT_EQ(node_.wait_exit(seconds(60)), 0) << node_.stderr_text();
    start();
    const std::vector<std::string> wrong = stored_mismatches(node_.ws_port(), expected_);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  }

  NodeProcess node_{QEL_BIN_DIR};
  std::mt19937 random_{20261217};
  std::map<std::string, std::string> expected_;
  int rounds_run_ = 0;
  int rounds_refused_ = 0;
};

// A drain started at a random moment while a pipeline is being served.
TEST_F(NodeCloseAnswered, DrainAtARandomMomentAnswersEverythingSentBeforeTheRefusal) {
  start();
  write_read_block();
  for (int round = 0; round < rounds(); ++round) {
    std::vector<RoundRequest> requests =
        draw_round(random_, round, std::uniform_int_distribution<int>(6, 50)(random_));
    WsTestClient client(seconds(20));
    ASSERT_FALSE(client.connect(node_.ws_port()));
    const int delay_ms = std::uniform_int_distribution<int>(0, 8)(random_);
    std::thread drain([&] {
      std::this_thread::sleep_for(milliseconds(delay_ms));
      admin("/internal/drain/start");
    });
    send_round(client, requests);
    const RoundEnd end = read_to_the_end(client, requests);
    drain.join();
    check_round(requests, end, "SERVICE_UNAVAILABLE", 1013);
    expect_stored(expected_, requests);
    admin("/internal/drain/cancel");
    ASSERT_TRUE(eventually([&] { return node_.get("/readyz").status == 200; }, seconds(10)));
  }
  restart_and_check_stored();
  std::cout << "drain rounds: " << rounds_run_ << ", refused mid-pipeline: " << rounds_refused_
            << std::endl;
}

// The same with SIGTERM: the node then stops, and starts again for the next
// round.
TEST_F(NodeCloseAnswered, SigtermAtARandomMomentAnswersEverythingSentBeforeTheRefusal) {
  start();
  write_read_block();
  for (int round = 0; round < rounds(); ++round) {
    std::vector<RoundRequest> requests =
        draw_round(random_, 1000 + round, std::uniform_int_distribution<int>(6, 50)(random_));
    WsTestClient client(seconds(20));
    ASSERT_FALSE(client.connect(node_.ws_port()));
    const int delay_ms = std::uniform_int_distribution<int>(0, 8)(random_);
    std::thread term([&] {
      std::this_thread::sleep_for(milliseconds(delay_ms));
      node_.signal(SIGTERM);
    });
    send_round(client, requests);
    const RoundEnd end = read_to_the_end(client, requests);
    term.join();
    check_round(requests, end, "SERVICE_UNAVAILABLE", 1013);
    expect_stored(expected_, requests);
    // A connection still open is closed once the drain's five seconds end.
    if (end.close_code == 0) {
      EXPECT_EQ(client.read().close_code, 1001);
    }
    ASSERT_EQ(node_.wait_exit(seconds(60)), 0) << node_.stderr_text();
    start();
    const std::vector<std::string> wrong = stored_mismatches(node_.ws_port(), expected_);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  }
  std::cout << "SIGTERM rounds: " << rounds_run_ << ", refused mid-pipeline: " << rounds_refused_
            << std::endl;
}

// A chunk frame refused by a draining node's gate: the reads sent before it
// are answered, then the connection closes 1013; what came after is not
// taken.
TEST_F(NodeCloseAnswered, ChunkFrameRefusedByTheGateAnswersWhatCameBefore) {
  start();
  write_read_block();
  // New connections are closed at the upgrade while the node drains.
  WsTestClient client(seconds(20));
  ASSERT_FALSE(client.connect(node_.ws_port()));
  admin("/internal/drain/start");
  for (int i = 0; i < 5; ++i) client.send_text(block_read_request(kRoundsReadBlock).dump());
  client.send_binary(FrameBuilder{}.text("QELW").field("open-batch").field("item").be(0, 8)
                         .be(4, 4).text("data").str());
  client.send_text(R"({"action":"ping"})");
  int reads = 0;
  std::string binary_code;
  for (;;) {
    const WsMessage message = client.read();
    if (!message.ok) {
      EXPECT_EQ(message.close_code, 1013);
      EXPECT_EQ(message.close_reason, "SERVICE_UNAVAILABLE");
      break;
    }
    const json reply = json::parse(message.data, nullptr, false);
    if (reply.value("action", "") == "read") {
      EXPECT_EQ(reply.value("status", ""), "ok") << reply;
      ++reads;
    } else if (reply.value("action", "") == "binary") {
      binary_code = reply.value("/error/code"_json_pointer, std::string());
    } else {
      ADD_FAILURE() << "not taken, yet answered: " << reply;
    }
  }
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(binary_code, "SERVICE_UNAVAILABLE");
}

// A message refused 1013 because the spill space is full, in the middle of a
// pipeline: the requests before it are answered, then the close comes; the
// changes after it are not taken.
TEST_F(NodeCloseAnswered, MessageRefusedByAFullSpillSpaceAnswersWhatCameBefore) {
  start({{"limits.max_buffered_bytes_total", std::to_string(64 * kMiB)},
         {"limits.max_spilled_bytes_total", std::to_string(1 * kMiB)},
         {"limits.ws_message_timeout_ms", "60000"},
         {"storage.max_block_bytes", std::to_string(8 * kMiB)}});
  write_read_block();
  // Halves that stall hold most of the memory room, so the large write must
  // go to disk, where it does not fit.
  std::vector<std::unique_ptr<WsTestClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<WsTestClient>(seconds(30)));
    ASSERT_FALSE(stalled.back()->connect(node_.ws_port(), {}, "127.0.0.2"));
    ASSERT_FALSE(stalled.back()->send_partial_text(16 * kMiB, std::string(14 * kMiB, ' ')));
  }
  std::this_thread::sleep_for(milliseconds(500));
  // The relay answers slowly: the replies to the requests before the large
  // write are still being made when it is refused.
  ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
  slow.delay_ms = 1500;
  ASSERT_TRUE(node_.relay().script("/wallet/nonce/verify", slow, 0));
  std::vector<RoundRequest> before = draw_round(random_, 2000, 12);
  std::vector<RoundRequest> after = draw_round(random_, 2001, 6);
  WsTestClient client(seconds(30));
  ASSERT_FALSE(client.connect(node_.ws_port()));
  send_round(client, before);
  client.send_text(block_write_request("5f00000000000001", std::string(6 * kMiB, 'x')).dump());
  send_round(client, after);
  const RoundEnd end = read_round(client, before);
  EXPECT_EQ(end.close_code, 0) << describe(before, end);
  const WsMessage close = client.read();
  EXPECT_EQ(close.close_code, 1013) << close.data.substr(0, 200);
  EXPECT_EQ(close.close_reason.rfind("Try again later: ", 0), 0u) << close.close_reason;
  EXPECT_NE(node_.stderr_text().find("message gives way: "), std::string::npos);
  ASSERT_TRUE(node_.relay().clear_scripts());
  stalled.clear();
  expect_stored(expected_, before);
  expect_stored(expected_, after);  // none answered: none stored
  expected_["5f00000000000001"] = "";
  restart_and_check_stored();
}

// Through the node, the requests stream records what became of each request
// when its reply went: a read the store refused later, a read the router
// refused, a write refused by the gate, each with its code; a read served
// ok. Failed ones also go to "anomalies".
TEST_F(NodeCloseAnswered, RequestsStreamRecordsEachRequestsOutcome) {
  start();
  write_read_block();
  WsTestClient client(seconds(20));
  ASSERT_FALSE(client.connect(node_.ws_port()));
  const auto call = [&](const json& request) {
    client.send_text(request.dump());
    return json::parse(client.read().data, nullptr, false);
  };
  json found = block_read_request(kRoundsReadBlock);
  found["request_id"] = "found";
  EXPECT_EQ(call(found).value("status", ""), "ok");
  json missing = block_read_request("5e000000000000ff");
  missing["request_id"] = "missing";
  EXPECT_EQ(call(missing).value("/error/code"_json_pointer, std::string()), "BLOCK_NOT_FOUND");
  EXPECT_EQ(call({{"action", "read"}, {"block_id", kRoundsReadBlock}, {"request_id", "bare"}})
                .value("/error/code"_json_pointer, std::string()),
            "UNSUPPORTED_PROTOCOL");
  admin("/internal/drain/start");
  json refused = block_write_request("5e00000000000002", "body");
  refused["request_id"] = "refused";
  EXPECT_EQ(call(refused).value("/error/code"_json_pointer, std::string()),
            "SERVICE_UNAVAILABLE");
  node_.signal(SIGTERM);
  ASSERT_EQ(node_.wait_exit(seconds(60)), 0);

  std::map<std::string, json> lines;
  for (const json& line : telemetry::testing::read_jsonl(node_.telemetry_dir() + "/requests.jsonl")) {
    lines[line.value("request_id", "")] = line;
  }
  const struct {
    const char* request_id;
    const char* action;
    const char* code;  // null: ok
  } expected[] = {{"found", "read", nullptr},
                  {"missing", "read", "BLOCK_NOT_FOUND"},
                  {"bare", "read", "UNSUPPORTED_PROTOCOL"},
                  {"refused", "write", "SERVICE_UNAVAILABLE"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.request_id);
    ASSERT_EQ(lines.count(e.request_id), 1u);
    const json& line = lines[e.request_id];
    EXPECT_EQ(line.value("action", ""), e.action) << line;
    EXPECT_EQ(line.value("ok", !e.code), e.code == nullptr) << line;
    EXPECT_EQ(line["error_code"], e.code ? json(e.code) : json()) << line;
    EXPECT_GE(line.value("duration_ms", -1.0), 0.0) << line;
    EXPECT_EQ(line.value("anomaly", false), e.code != nullptr) << line;
  }
  int errors = 0;
  for (const json& line : telemetry::testing::read_jsonl(node_.telemetry_dir() + "/anomalies.jsonl")) {
    if (line.value("reason", "") == "error") ++errors;
  }
  EXPECT_GE(errors, 3);
}

}  // namespace
}  // namespace qel::test
