// A node whose start-up recovery meets a commit record that exists but
// cannot be read refuses every block and says so on its health port; once
// the record is moved aside it serves again on its own, with no restart.
// The record is a symbolic link to itself: every open of it fails (ELOOP),
// for root too, as a record on a bad sector fails with EIO.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/eventually.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUnreadableRecordBlock = "a1b2c3d4e5f60718";
const std::string kUnreadableRecordSignature = "bWwtZHNhLTY1LXNpZw-_";
// Far beyond the store's first retry: a loaded machine may be slow.
constexpr std::chrono::milliseconds kRecordHealDeadline{60000};

json unreadable_record_write(const std::string& body) {
  return {{"action", "write"},          {"protocol", "v3"},          {"block_id", kUnreadableRecordBlock},
          {"nonce_id", "block-nonce"},  {"signature", kUnreadableRecordSignature},   {"auth", {{"kind", "block_sig"}}},
          {"data_b64", to_base64(body)}};
}

json health_json(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

TEST(NodeRecoveryRetry, UnreadableRecordMakesTheNodeNotReadyUntilItIsMovedAside) {
  NodeProcess node(QEL_BIN_DIR);
  // A data directory from before the journal pass stamp: recovery reads
  // every record.
  const fs::path commits = fs::path(node.data_dir()) / "sync" / "commits";
  fs::create_directories(commits);
  const fs::path record = commits / (std::string(64, 'c') + ".json");
  ASSERT_EQ(::symlink(record.filename().c_str(), record.c_str()), 0);

  ASSERT_EQ(node.start(), "");
  ASSERT_TRUE(node.running()) << node.stderr_text();
  EXPECT_NE(node.stderr_text().find(record.string()), std::string::npos) << node.stderr_text();
  const HttpReply refused = node.get("/readyz");
  EXPECT_EQ(refused.status, 503);
  const json refused_body = health_json(refused);
  EXPECT_EQ(refused_body["status"], "not_ready");
  EXPECT_NE(refused_body.value("reason", "").find("commit record(s) cannot be read"),
            std::string::npos)
      << refused.body;
  const json health = health_json(node.get("/healthz"))["storage_recovery"];
  EXPECT_EQ(health["every_block_refused"], true) << health;
  EXPECT_EQ(health["unreadable_records"], json::array({record.string()})) << health;

  BlockClient client;
  ASSERT_EQ(client.connect(node.ws_port()), "");
  const json not_written = client.call(unreadable_record_write("fresh"));
  EXPECT_EQ(not_written["error"]["code"], "IO_ERROR") << not_written;

  // What an operator does with a record that stays unreadable.
  fs::rename(record, node.path("record-moved-aside"));
  const auto ready = [&] {
    if (node.get("/readyz").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  };
  ASSERT_TRUE(qel::test::eventually(ready, kRecordHealDeadline)) << node.get("/readyz").body;
  const json healed = health_json(node.get("/healthz"))["storage_recovery"];
  EXPECT_EQ(healed["every_block_refused"], false) << healed;
  EXPECT_EQ(healed["unreadable_records"], json::array()) << healed;
  EXPECT_GT(healed["last_retry_at_ms"].get<std::int64_t>(), 0) << healed;
  const json written = client.call(unreadable_record_write("fresh"));
  EXPECT_EQ(written["status"], "ok") << written;
  EXPECT_TRUE(fs::exists(fs::path(node.data_dir()) / "sync" / "journal_pass_done"));
}

}  // namespace
}  // namespace qel::test
