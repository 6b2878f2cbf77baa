// kill -9 in the middle of appends: after a restart every block holds its
// acknowledged appends whole, the append in flight whole or not at all, and
// an unfinished stream nothing.

#include <signal.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "tests/e2e/append_client.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

constexpr const char* kAppended = "00000000000000d1";
constexpr const char* kUnfinished = "00000000000000d2";
constexpr int kAcknowledged = 12;

json recovery_entries(const std::string& block_id) {
  return {{"action", "append_entries"}, {"protocol", "v3"},        {"block_id", block_id},
          {"batch_id", "crash"},        {"nonce_id", "wallet-nonce"}};
}

json recovery_finish(const std::string& block_id) {
  return {{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", block_id},
          {"batch_id", "crash"}};
}

// Append i's bytes: 100 copies of one letter, so a torn append shows.
std::string piece(int i) { return std::string(100, static_cast<char>('a' + i % 26)); }

json read_block(AppendClient& client, const std::string& block_id) {
  return client.call({{"action", "read"}, {"protocol", "v3"}, {"block_id", block_id},
                      {"nonce_id", "read-nonce"}});
}

TEST(AppendRecovery, KillDuringAppendsKeepsWholeAppendsOnly) {
  NodeProcess node{QEL_BIN_DIR};
  ASSERT_EQ(node.start(), "");
  AppendClient streamer;
  AppendClient writer;
  ASSERT_EQ(streamer.connect(node.ws_port()), "");
  ASSERT_EQ(writer.connect(node.ws_port()), "");

  ASSERT_EQ(streamer.call(recovery_entries(kUnfinished))["action"], "append_ready");
  streamer.send_append_chunk(kUnfinished, 0, "never finished");

  std::string acknowledged;
  for (int i = 0; i < kAcknowledged; ++i) {
    ASSERT_EQ(writer.call(recovery_entries(kAppended))["action"], "append_ready");
    writer.send_append_chunk(kAppended, 0, piece(i));
    ASSERT_EQ(writer.call(recovery_finish(kAppended))["action"], "append_complete");
    acknowledged += piece(i);
  }
  // One more in flight when the node dies.
  ASSERT_EQ(writer.call(recovery_entries(kAppended))["action"], "append_ready");
  writer.send_append_chunk(kAppended, 0, piece(kAcknowledged));
  writer.send(recovery_finish(kAppended));
  node.signal(SIGKILL);
  ASSERT_EQ(node.wait_exit(), -1);

  ASSERT_EQ(node.start(), "");
  AppendClient after;
  ASSERT_EQ(after.connect(node.ws_port()), "");
  const json read = read_block(after, kAppended);
  ASSERT_EQ(read["status"], "ok") << read;
  const auto bytes = protocol::base64_decode(read["data_b64"].get<std::string>()).bytes;
  const std::string body(bytes.begin(), bytes.end());
  EXPECT_TRUE(body == acknowledged || body == acknowledged + piece(kAcknowledged))
      << "size " << body.size();
  EXPECT_EQ(read_block(after, kUnfinished)["error"]["code"], "BLOCK_NOT_FOUND");

  // The recovered block takes the next append at its recovered size.
  const json ready = after.call(recovery_entries(kAppended));
  ASSERT_EQ(ready["append_offset"], body.size()) << ready;
  after.send_append_chunk(kAppended, 0, "tail");
  const json done = after.call(recovery_finish(kAppended));
  ASSERT_EQ(done["action"], "append_complete") << done;
  EXPECT_EQ(done["new_size"], body.size() + 4);
}

}  // namespace
}  // namespace qel::test
