// signup, ping, heartbeat and get_wallet_id through the real node, without
// the protocol marker, as a client sends them.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/block_layout.h"
#include "tests/e2e/block_client.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

// Drives a started node over one client connection and checks the replies to its basic actions,
// along with the side effects of a signup. Tests call start() first, since the port, the relay and
// the blocks directory all belong to the running node. signup_request() is the valid request that
// the failure cases alter or set up against, and read_request() names the same block, so a read
// shows whether the signup stored anything. The relay's recorded requests show what the node
// passed on, and its scripted answers make it refuse.
json signup_request() {
  return {{"action", "signup"},       {"block_id", "5151515151515151"},
          {"nonce_id", "signup-nonce"}, {"key_phrase", "k"},
          {"additional_phrase", "a"},   {"output", "signup output"},
          {"block_protected_secret", "secret-1"}};
}

class BasicActions : public ::testing::Test {
 protected:
  // Both calls return an error text, empty on success. The node has to be up before its port can
  // be asked for.
  void start() {
    ASSERT_EQ(node_.start(), "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
  }
  // Declared before the client, so it is destroyed after it: the connection goes away while the
  // node object still exists.
  NodeProcess node_{QEL_BIN_DIR};
  BlockClient client_;
};

TEST_F(BasicActions, PingHeartbeatAndWalletId) {
  start();
  // Taken before the ping, so the node's timestamp cannot be earlier. It is in milliseconds, as
  // "ts" is, while the heartbeat's "timestamp" below is in seconds; the 60000 and 60.0 are the
  // same one-minute allowance.
  const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const json pong = client_.call({{"action", "ping"}});
  EXPECT_EQ(pong["action"], "pong");
  EXPECT_GE(pong["ts"].get<std::int64_t>(), before_ms);
  EXPECT_LT(pong["ts"].get<std::int64_t>(), before_ms + 60000);

  const json ack = client_.call({{"action", "heartbeat"}, {"message_id", "hb-1"}});
  EXPECT_EQ(ack["action"], "heartbeat_ack");
  EXPECT_EQ(ack["status"], "ok");
  EXPECT_EQ(ack["message_id"], "hb-1");
  EXPECT_NEAR(ack["timestamp"].get<double>(), static_cast<double>(std::time(nullptr)), 60.0);
  // Without an id in the request the node supplies one itself, from 1 to 16 characters long.
  const json anonymous = client_.call({{"action", "heartbeat"}});
  EXPECT_FALSE(anonymous["message_id"].get<std::string>().empty());
  EXPECT_LE(anonymous["message_id"].get<std::string>().size(), 16u);
  // An id of another type is refused, not replaced by the session's.
  const json numeric = client_.call({{"action", "heartbeat"}, {"message_id", 5}});
  EXPECT_EQ(numeric["error"]["details"]["reason"], "message_id must be a string") << numeric;

  const json wallet = client_.call({{"action", "get_wallet_id"}});
  // The whole object is compared, so an extra field in the reply fails the test as surely as a
  // missing one.
  EXPECT_EQ(wallet, json({{"action", "get_wallet_id"},
                          {"status", "ok"},
                          {"wallet_id", "e2e-wallet"},
                          {"relay_url", node_.relay().url()}}));
}

json read_request() {
  return {{"action", "read"}, {"protocol", "v3"}, {"block_id", "5151515151515151"},
          {"nonce_id", "n"}};
}

TEST_F(BasicActions, SignupIsValidatedStoredThenAnswered) {
  start();
  const json reply = client_.call(signup_request());
  // "bytes" is the length of "signup output", 13 characters stored as they are.
  EXPECT_EQ(reply, json({{"action", "signup"},
                         {"status", "ok"},
                         {"block_id", "5151515151515151"},
                         {"block_file", "5151515151515151"},
                         {"bytes", 13},
                         {"note", "Verification queued"}}));
  // Answered after the write: readable at once.
  EXPECT_EQ(client_.call(read_request())["data_b64"], to_base64("signup output"));

  // The loop's checks run only for a validate request, so without this flag a node that never
  // asked the relay would pass.
  bool seen = false;
  for (const auto& request : node_.relay().requests()) {
    if (request.value("target", "") != "/block/validate") continue;
    // The block_protected_secret goes out under the name secret_key. Exact equality also shows
    // that neither phrase nor the output is sent to the relay.
    EXPECT_EQ(request["json"], json({{"block_id", "5151515151515151"},
                                     {"nonce_id", "signup-nonce"},
                                     {"secret_key", "secret-1"}}));
    seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST_F(BasicActions, RefusedSignupIsAnsweredAndStoresNothing) {
  start();
  // Scripted before the signup, because the node asks the relay while handling that request.
  ASSERT_TRUE(node_.relay().script("/block/validate",
                                   ScriptedAnswer::error(403, "FORBIDDEN", "unknown wallet")));
  const json reply = client_.call(signup_request());
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["action"], "signup");
  // The node answers with its own code and keeps the relay's code in the details.
  EXPECT_EQ(reply["error"]["code"], "RELAY_REJECTED");
  EXPECT_EQ(reply["error"]["details"]["relay_code"], "FORBIDDEN");
  EXPECT_TRUE(node_.wait_for_stderr("signup relay verify failed for 5151515151515151: "));
  EXPECT_EQ(client_.call(read_request())["error"]["code"], "BLOCK_NOT_FOUND");
}

TEST_F(BasicActions, SignupWhoseWriteFailsIsAnsweredWithTheError) {
  start();
  // A directory where the body must go: the store cannot write the block.
  std::filesystem::create_directories(
      storage::block_body_path(node_.blocks_dir(), "5151515151515151"));
  const json reply = client_.call(signup_request());
  // The relay is left unscripted here, so validation succeeds as in the accepted signup and the
  // error comes from the store.
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["action"], "signup");
  EXPECT_EQ(reply["error"]["code"], "IO_ERROR");
}

TEST_F(BasicActions, SignupFieldChecks) {
  start();
  json empty_phrase = signup_request();
  empty_phrase["key_phrase"] = "";
  const json refused = client_.call(empty_phrase);
  EXPECT_EQ(refused["error"]["code"], "INVALID_INPUT");
  EXPECT_EQ(refused["block_id"], "5151515151515151");
  json upper = signup_request();
  // Sixteen hex digits, the same length as the valid id, so only the upper case is left to be
  // refused.
  upper["block_id"] = "ABABABABABABABAB";
  EXPECT_EQ(client_.call(upper)["error"]["code"], "BLOCK_ID_INVALID");
}

}  // namespace
}  // namespace qel::test
