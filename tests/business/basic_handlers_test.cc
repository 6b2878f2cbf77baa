/*
 * Sends signup, ping, heartbeat and get_wallet_id requests as JSON to the started handlers and
 * checks the replies, together with what a signup leaves at the relay and on disk. A signup passes
 * its checks first, then the relay's validation, then the store, so the tests tell how far a
 * refused one got by looking at the recorded relay requests and at blocks_dir. Limits, enforcement
 * state and runtime control are put into the fixture before start(). The wallet test instead edits
 * config_ afterwards and expects the next reply to follow.
 */
#include "business/basic_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "storage/block_layout.h"
#include "system/runtime_control.h"
#include "tests/business/enforcement_fixture.h"
#include "tests/business/handler_fixture.h"
#include "tests/business/stderr_capture.h"
#include "tests/support/json_edits.h"

namespace qel::business {
namespace {

using nlohmann::json;
using qel::test::with;
using qel::test::ScriptedAnswer;

constexpr const char* kBasicBlock = "00000000000000aa";

// A signup that passes the checks, which the tests spoil one member at a time. The output mixes
// Cyrillic and ASCII on purpose: it has 19 characters but 24 bytes in UTF-8, so a count of
// characters would not pass for a count of bytes.
json signup(const std::string& block_id = kBasicBlock) {
  return {{"action", "signup"},
          {"block_id", block_id},
          {"nonce_id", "n-1"},
          {"key_phrase", "kp"},
          {"additional_phrase", "ap"},
          {"output", "вывод: output bytes"},
          {"block_protected_secret", "s3cret"}};
}

std::filesystem::path body_path(const test::HandlerConfig& config, const std::string& block_id) {
  return storage::block_body_path(config.storage.blocks_dir, block_id);
}

class BasicHandlersTest : public test::HandlerFixture {
 protected:
  // The stored body once the signup's write has landed (empty after 20 s).
  std::string wait_for_body(const std::string& block_id) {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(body_path(config_, block_id), std::ios::binary);
      if (in) {
        std::string content((std::istreambuf_iterator<char>(in)), {});
        // A file that exists but is still empty counts as not yet written, so the polling goes on.
        if (!content.empty()) return content;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // A missing directory and an empty one both count as nothing stored. The error_code overloads
  // keep a filesystem error from throwing. If is_empty itself fails it returns false, so the
  // answer is then true and a test expecting no block fails rather than passes unnoticed.
  bool any_block_stored() const {
    std::error_code ec;
    return std::filesystem::exists(config_.storage.blocks_dir, ec) &&
           !std::filesystem::is_empty(config_.storage.blocks_dir, ec);
  }
};

TEST_F(BasicHandlersTest, SignupRefusalsTable) {
  start();
  struct Case {
    const char* name;
    json request;
    std::string code;
    // Whether the refusal names the block: a malformed id is still echoed, an empty one is left
    // out of the reply.
    bool echoes_block_id;
  };
  // The fourth case has two faults, a malformed id and an empty nonce_id. It expects
  // INVALID_INPUT, which fixes the order: members are checked for presence and type before the
  // id's format. The third case shows that upper-case hex digits do not make a valid id.
  const std::vector<Case> cases = {
      {"empty key phrase", with(signup(), "key_phrase", ""), "INVALID_INPUT", true},
      {"numeric output", with(signup(), "output", 5), "INVALID_INPUT", true},
      {"upper-case id", signup("00000000000000AA"), "BLOCK_ID_INVALID", true},
      {"bad id and empty member", with(signup("xyz"), "nonce_id", ""), "INVALID_INPUT", true},
      {"no block id", with(signup(), "block_id", ""), "INVALID_INPUT", false},
  };
  for (const auto& c : cases) {
    const json reply = call(c.request);
    EXPECT_EQ(reply["status"], "error") << c.name;
    EXPECT_EQ(reply["action"], "signup") << c.name;
    EXPECT_EQ(reply["protocol"], "v3") << c.name;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.name;
    EXPECT_EQ(reply.contains("block_id"), c.echoes_block_id) << c.name;
    EXPECT_FALSE(reply["error"]["details"].value("reason", "").empty()) << c.name;
  }
  // An absent member is refused with the same code as an empty one.
  json no_secret = signup();
  no_secret.erase("block_protected_secret");
  EXPECT_EQ(call(no_secret)["error"]["code"], "INVALID_INPUT");
  // Checked once after all the requests above, so a single refusal that reached the relay or the
  // store would show here.
  EXPECT_TRUE(relay().requests().empty());
  EXPECT_FALSE(any_block_stored());
}

TEST_F(BasicHandlersTest, SignupRepliesQueuedOnceValidatedAndStored) {
  start();
  const json request = signup();
  const std::string output = request["output"];
  const json reply = call(request);
  // The whole object is compared, so an added or missing member fails the test. The bytes member
  // is the size of the output in bytes, 24 here.
  EXPECT_EQ(reply, json({{"action", "signup"},
                         {"status", "ok"},
                         {"block_id", kBasicBlock},
                         {"block_file", kBasicBlock},
                         {"bytes", output.size()},
                         {"note", "Verification queued"}}));
  // The reply comes after the write: the body is there already.
  std::ifstream in(body_path(config_, kBasicBlock), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), output);
  const auto validations = relay().requests_to("/block/validate");
  ASSERT_EQ(validations.size(), 1u);
  // The relay gets the block_protected_secret under the name secret_key. Comparing the whole body
  // also proves that the phrases and the output are not sent along.
  EXPECT_EQ(validations[0].json,
            json({{"block_id", kBasicBlock}, {"nonce_id", "n-1"}, {"secret_key", "s3cret"}}));
}

// A signup the relay refuses is answered as a refused write is, and leaves
// nothing on disk.
TEST_F(BasicHandlersTest, RefusedSignupIsAnsweredStoresNothingAndLogsOneLine) {
  struct Case {
    const char* relay_code;
    int http_status;
    std::string code;
  };
  // The relay's code decides the client's code, not the HTTP status alone: two cases share 401 and
  // get different answers. A code may pass through unchanged, as SIGNATURE_INVALID does, or be
  // translated, as NONCE_EXPIRED becomes NONCE_INVALID. The relay's own code stays readable in
  // details.relay_code.
  const std::vector<Case> cases = {
      {"FORBIDDEN", 403, "RELAY_REJECTED"},
      {"SIGNATURE_INVALID", 401, "SIGNATURE_INVALID"},
      {"NONCE_EXPIRED", 401, "NONCE_INVALID"},
  };
  start();
  for (const auto& c : cases) {
    const char* name = c.relay_code;
    // The cases share one relay, so the previous case's answer is dropped before the next is
    // scripted.
    relay().clear_scripts();
    relay().script("/block/validate",
                   ScriptedAnswer::error(c.http_status, c.relay_code, "not yours"), 0);
    // The expected log line is the same in all three cases, so each needs its own capture, set up
    // before the call. With one shared capture, the first case's line would satisfy the later
    // ones.
    test::StderrCapture err;
    const json reply = call(signup());
    EXPECT_EQ(reply["status"], "error") << name;
    EXPECT_EQ(reply["action"], "signup") << name;
    EXPECT_EQ(reply["block_id"], kBasicBlock) << name;
    EXPECT_EQ(reply["error"]["code"], c.code) << name;
    EXPECT_EQ(reply["error"]["details"]["relay_code"], c.relay_code) << name;
    EXPECT_EQ(reply["error"]["details"]["relay_error"], "not yours") << name;
    const std::string line = "signup relay verify failed for 00000000000000aa: not yours\n";
    EXPECT_NE(err.wait_for(line).find(line), std::string::npos) << name;
    EXPECT_FALSE(any_block_stored()) << name;
  }
}

// "ok" only ever means stored: a write that fails is answered with the
// store's code.
TEST_F(BasicHandlersTest, SignupWhoseWriteFailsAnswersTheStoresError) {
  start();
  // A directory where the body file must go: the write cannot replace it.
  std::filesystem::create_directories(body_path(config_, kBasicBlock));
  const json reply = call(signup());
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["action"], "signup");
  EXPECT_EQ(reply["block_id"], kBasicBlock);
  EXPECT_EQ(reply["error"]["code"], "IO_ERROR");
  // The relay was asked before the write was tried, so a failed write comes after a validation
  // that succeeded.
  EXPECT_EQ(relay().requests_to("/block/validate").size(), 1u);
}

// A standby slot refuses the signup before the relay hears of it. The count of active mutations
// must be zero afterwards, since a refused request that stayed counted would look like a write
// still running.
TEST_F(BasicHandlersTest, SignupPassesTheMutationGate) {
  const std::string lock_path = (dir_.path() / "runtime" / "active-writer.lock").string();
  system::RuntimeControl standby("slot-a", "standby", lock_path);
  ASSERT_TRUE(standby.start());
  runtime_control_ = &standby;
  start();
  const json reply = call(signup());
  EXPECT_EQ(reply["error"]["code"], "SERVICE_UNAVAILABLE");
  EXPECT_EQ(reply["error"]["details"]["reason"], "slot_not_accepting_mutations");
  EXPECT_EQ(reply["error"]["details"]["slot"], "slot-a");
  EXPECT_TRUE(relay().requests().empty());
  EXPECT_EQ(standby.active_mutations(), 0u);
}

// An active slot accepts the signup, and the mutation counted for it must be given back once the
// work is done.
TEST_F(BasicHandlersTest, SignupOfAnActiveWriterStaysInFlightUntilWritten) {
  const std::string lock_path = (dir_.path() / "runtime" / "active-writer.lock").string();
  system::RuntimeControl active("slot-a", "active", lock_path);
  ASSERT_TRUE(active.start());
  runtime_control_ = &active;
  start();
  EXPECT_EQ(call(signup())["status"], "ok");
  EXPECT_FALSE(wait_for_body(kBasicBlock).empty());
  // The mutation may end a little after the reply is out, so the count is polled for up to 10 s
  // (2000 rounds of 5 ms) rather than read once.
  for (int i = 0; i < 2000 && active.active_mutations() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(active.active_mutations(), 0u);
}

// The blocklist is consulted before the relay: in enforce mode a tombstoned id is refused without
// a validation request.
TEST_F(BasicHandlersTest, SignupPassesTheBlocklist) {
  config_.system.enforcement_mode = "enforce";
  enforcement_ = test::enforcement_state_with_entries();
  start();
  const json reply = call(signup(test::kTombstonedId));
  EXPECT_EQ(reply["error"]["code"], "STORAGE_DELETE_TOMBSTONE_ACTIVE");
  EXPECT_EQ(reply["action"], "signup");
  EXPECT_TRUE(relay().requests().empty());
}

// The 24-byte output is over the limit of 4, which is known before anything is sent. Asking the
// relay first would spend a validation on a block that cannot be stored.
TEST_F(BasicHandlersTest, SignupRefusalsTheStoreWouldGiveAreAnsweredAtOnce) {
  config_.storage.max_block_bytes = 4;
  start();
  EXPECT_EQ(call(signup())["error"]["code"], "BLOCK_TOO_LARGE");
  EXPECT_TRUE(relay().requests().empty());
}

TEST_F(BasicHandlersTest, SignupWithAFullStoreQueueIsServiceUnavailable) {
  start(0);
  EXPECT_EQ(call(signup())["error"]["code"], "SERVICE_UNAVAILABLE");
}

TEST_F(BasicHandlersTest, PingAnswersMilliseconds) {
  start();
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The reply's time must lie between two readings of the same system clock. That holds for
  // milliseconds since the epoch; a value in seconds would fall far below the first reading.
  const auto before = now_ms();
  const json reply = call({{"action", "ping"}});
  const auto after = now_ms();
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply["action"], "pong");
  EXPECT_GE(reply["ts"].get<std::int64_t>(), before);
  EXPECT_LE(reply["ts"].get<std::int64_t>(), after);
}

TEST_F(BasicHandlersTest, HeartbeatEchoesOrFallsBackToTheSessionId) {
  start();
  // Null stands for a request without message_id; it is never sent as null. An absent and an empty
  // id both fall back to the first 16 characters of the session's id, while "m-42" comes back as
  // sent.
  for (const json& message_id : {json(nullptr), json(""), json("m-42")}) {
    // The fallback depends on the session, so the test keeps its own recorder to read the id from.
    test::RecordingSession recorder;
    json request = {{"action", "heartbeat"}};
    if (!message_id.is_null()) request["message_id"] = message_id;
    router_.dispatch(recorder.session(), request.dump());
    const json reply = recorder.wait_reply();
    const std::string expected =
        message_id == "m-42" ? "m-42" : recorder.session()->id().substr(0, 16);
    EXPECT_EQ(reply["message_id"], expected) << message_id;
    EXPECT_EQ(reply["action"], "heartbeat_ack");
    EXPECT_EQ(reply["status"], "ok");
    // Heartbeat time is in seconds, unlike the ping's milliseconds, and may differ from the test's
    // clock by 5.
    EXPECT_NEAR(reply["timestamp"].get<double>(),
                static_cast<double>(std::time(nullptr)), 5.0);
    EXPECT_FALSE(reply.contains("protocol"));
  }
  // An id of another type is refused, not answered with the session's.
  const json refused = call({{"action", "heartbeat"}, {"message_id", 5}});
  EXPECT_EQ(refused["error"]["code"], "INVALID_INPUT") << refused;
  EXPECT_EQ(refused["error"]["details"]["reason"], "message_id must be a string");
}

TEST_F(BasicHandlersTest, WalletIdWithAndWithoutRelayUrl) {
  start();
  EXPECT_EQ(call({{"action", "get_wallet_id"}}),
            json({{"action", "get_wallet_id"},
                  {"status", "ok"},
                  {"wallet_id", "node-wallet"},
                  {"relay_url", config_.relay.url}}));
  // With both settings empty, relay_url disappears from the reply but wallet_id stays as an empty
  // string, so a client can rely on finding wallet_id.
  config_.relay.url.clear();
  config_.wallet.wallet_id.clear();
  EXPECT_EQ(call({{"action", "get_wallet_id"}}),
            json({{"action", "get_wallet_id"}, {"status", "ok"}, {"wallet_id", ""}}));
}

}  // namespace
}  // namespace qel::business
