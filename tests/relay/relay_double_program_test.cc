/*
 * Starts the relay double as a separate process and drives it through a RelayClient over TLS, so
 * the program's options, its certificate files and its scripting are tested together. Where the
 * double runs, the test first starts it with a fresh certificate directory, then builds the client
 * from the URL and CA file the double reports. Requests and stats are read back from the double
 * after the calls have finished.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "relay/relay_client.h"
#include "tests/relay/relay_test_loop.h"
#include "tests/support/relay_double_process.h"

namespace qel::relay {
namespace {

using test::ScriptedAnswer;

const std::string kProgram = std::string(QEL_BIN_DIR) + "/relay_double";

// The program as end-to-end tests and the start script use it: a node's
// relay client trusts its generated CA and gets development-mode answers.
TEST(RelayDoubleProgramTest, ServesARelayClientAndTakesScripts) {
  test::TempDir dir;
  test::RelayDoubleProcess relay;
  // An empty string means the start succeeded; any other text is the reason shown on failure.
  // url() and ca_file() are read only after this.
  ASSERT_EQ(relay.start(kProgram, dir.file("certs"), true), "");
  test::ClientLoop loop;
  RelayConfig config;
  config.url = relay.url();
  config.ca_bundle = relay.ca_file();
  // With a pool of one, the second call has to reuse the first call's connection, which the
  // handshake count below relies on.
  config.pool_size = 1;
  RelayClient client(loop.io, config, nullptr, nullptr);

  test::ResultWaiter approved;
  client.verify_nonce({{"nonce_id", "n-1"}, {"scope", "read"}}, approved.callback());
  const RelayResult ok = approved.get();
  EXPECT_TRUE(ok.ok) << ok.error_code << " " << ok.error_message;
  EXPECT_EQ(ok.data["nonce_id"], "n-1");

  ASSERT_TRUE(relay.script("/block/validate",
                           ScriptedAnswer::error(400, "SIGNATURE_INVALID", "bad signature")));
  test::ResultWaiter refused;
  client.validate_block({{"block_id", "0123456789abcdef"}}, refused.callback());
  const RelayResult refusal = refused.get();
  EXPECT_EQ(refusal.error_code, "SIGNATURE_INVALID");
  EXPECT_EQ(refusal.error_message, "bad signature");

  const auto requests = relay.requests();
  ASSERT_TRUE(requests.is_array());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["target"], "/block/validate");
  EXPECT_EQ(requests[1]["json"]["block_id"], "0123456789abcdef");
  const auto stats = relay.stats();
  EXPECT_EQ(stats["requests"], 2);
  EXPECT_EQ(stats["tls_handshakes"], 1);  // both calls on one kept connection
}

TEST(RelayDoubleProgramTest, DevelopmentModeRefusesNonLoopbackAddresses) {
  test::TempDir dir;
  const std::string command = kProgram + " --dev --listen 0.0.0.0 --cert-dir " +
                              dir.file("certs") + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code, so WEXITSTATUS has meaning only if the
  // shell exited normally.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
}

TEST(RelayDoubleProgramTest, WithoutDevelopmentModeValidationsAreRefused) {
  test::TempDir dir;
  test::RelayDoubleProcess relay;
  ASSERT_EQ(relay.start(kProgram, dir.file("certs"), false), "");
  test::ClientLoop loop;
  RelayConfig config;
  config.url = relay.url();
  config.ca_bundle = relay.ca_file();
  RelayClient client(loop.io, config, nullptr, nullptr);
  test::ResultWaiter waiter;
  client.validate_block({{"block_id", "0123456789abcdef"}}, waiter.callback());
  // No answer is scripted here, so FORBIDDEN is what the double gives by itself when started
  // without development mode.
  EXPECT_EQ(waiter.get().error_code, "FORBIDDEN");
}

}  // namespace
}  // namespace qel::relay
