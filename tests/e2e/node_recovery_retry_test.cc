// A node whose start-up recovery meets a commit record that exists but
// cannot be read refuses every block and says so on its health port; once
// the record reads again, or is moved aside, it serves again on its own,
// with no restart. Root can read anything, so the faults are made of links:
// a record that is a link to itself fails every open (ELOOP); one that is a
// link to /proc/self/mem opens as an empty regular file whose first read
// fails with EIO, as a record on a bad sector does. A node that gives up
// the writer lock gives up the refusal with it.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/block_layout.h"
#include "tests/e2e/append_client.h"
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

json unreadable_record_read() {
  return {{"action", "read"},         {"protocol", "v3"},
          {"block_id", kUnreadableRecordBlock},
          {"nonce_id", "read-nonce"}, {"signature", kUnreadableRecordSignature},
          {"auth_kind", "block_validate"}};
}

json health_json(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

// The node's commit records (the block's one write leaves one).
std::vector<fs::path> commit_records(const NodeProcess& node) {
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(fs::path(node.data_dir()) / "sync" / "commits")) {
    if (entry.path().extension() == ".json") records.push_back(entry.path());
  }
  return records;
}

// The node as a crash mid-commit leaves it: the record of its one write
// marked in flight.
fs::path kill_with_record_in_flight(NodeProcess& node) {
  node.signal(SIGKILL);
  node.wait_exit();
  const std::vector<fs::path> records = commit_records(node);
  if (records.size() != 1) return {};
  std::ofstream(fs::path(node.data_dir()) / "sync" / "inflight" / records[0].stem()).flush();
  return records[0];
}

bool ready_soon(const NodeProcess& node) {
  return qel::test::eventually(
      [&] {
        if (node.get("/readyz").status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      },
      kRecordHealDeadline);
}

std::string read_body(BlockClient& client) {
  const json read = client.call(unreadable_record_read());
  if (read.value("status", "") != "ok") return "error " + read.dump();
  const auto bytes = protocol::base64_decode(read["data_b64"].get<std::string>()).bytes;
  return std::string(bytes.begin(), bytes.end());
}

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
  ASSERT_TRUE(ready_soon(node)) << node.get("/readyz").body;
  const json healed = health_json(node.get("/healthz"))["storage_recovery"];
  EXPECT_EQ(healed["every_block_refused"], false) << healed;
  EXPECT_EQ(healed["unreadable_records"], json::array()) << healed;
  EXPECT_GT(healed["last_retry_at_ms"].get<std::int64_t>(), 0) << healed;
  const json written = client.call(unreadable_record_write("fresh"));
  EXPECT_EQ(written["status"], "ok") << written;
  EXPECT_TRUE(fs::exists(fs::path(node.data_dir()) / "sync" / "journal_pass_done"));
}

// The record of a write in flight at a kill reads EIO: the node is not
// ready, names the record and answers IO_ERROR for the block; once the
// record reads again its retry settles it and the block reads back.
TEST(NodeRecoveryRetry, RecordThatReadsEioRefusesUntilItReadsAgain) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  {
    BlockClient writer;
    ASSERT_EQ(writer.connect(node.ws_port()), "");
    ASSERT_EQ(writer.call(unreadable_record_write("kept"))["status"], "ok");
  }
  const fs::path record = kill_with_record_in_flight(node);
  ASSERT_FALSE(record.empty());
  const fs::path saved = node.path("record-saved");
  fs::rename(record, saved);
  ASSERT_EQ(::symlink("/proc/self/mem", record.c_str()), 0);

  ASSERT_EQ(node.start(), "");
  EXPECT_NE(node.stderr_text().find(record.string() + "\": Input/output error"), std::string::npos)
      << node.stderr_text();
  const HttpReply refused = node.get("/readyz");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(health_json(refused).value("reason", "").find("commit record(s) cannot be read"),
            std::string::npos)
      << refused.body;
  const json health = health_json(node.get("/healthz"))["storage_recovery"];
  EXPECT_EQ(health["unreadable_records"], json::array({record.string()})) << health;
  BlockClient client;
  ASSERT_EQ(client.connect(node.ws_port()), "");
  const json not_read = client.call(unreadable_record_read());
  EXPECT_EQ(not_read["error"]["code"], "IO_ERROR") << not_read;
  // The answer and the line on standard error name the record and what to
  // do, never the block's healthy body file.
  const std::string why = "commit record \"" + record.string() +
                          "\" cannot be read; every block answers IO_ERROR until it can: follow "
                          "the storage_recovery procedure";
  EXPECT_EQ(not_read["error"]["details"].value("reason", ""), why) << not_read;
  EXPECT_TRUE(qel::test::eventually(
      [&] {
        return node.stderr_text().find(std::string("block_store: block ") +
                                       kUnreadableRecordBlock + " refused: " + why) !=
               std::string::npos;
      },
      std::chrono::seconds(5)))
      << node.stderr_text();

  fs::rename(saved, record);
  ASSERT_TRUE(ready_soon(node)) << node.get("/readyz").body;
  EXPECT_EQ(read_body(client), "kept");
  EXPECT_FALSE(fs::exists(fs::path(node.data_dir()) / "sync" / "inflight" / record.stem()));
}

// A node drained after its recovery met an unreadable record gives the
// refusal up with the writer lock: it reads as a standby does. Resumed, it
// takes the lock again and recovers anew, meeting the record again.
TEST(NodeRecoveryRetry, NodeThatDrainsAfterAnUnreadableRecordAnswersAsAStandby) {
  const std::string password = "e2e-admin-secret";
  const NodeOptions options{.settings = {{"admin.password", "\"" + password + "\""}}};
  const std::map<std::string, std::string> admin = {{"Authorization", "Bearer " + password}};
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(options), "");
  {
    BlockClient writer;
    ASSERT_EQ(writer.connect(node.ws_port()), "");
    ASSERT_EQ(writer.call(unreadable_record_write("kept"))["status"], "ok");
  }
  const fs::path record = kill_with_record_in_flight(node);
  ASSERT_FALSE(record.empty());
  fs::remove(record);
  ASSERT_EQ(::symlink(record.filename().c_str(), record.c_str()), 0);

  ASSERT_EQ(node.start(options), "");
  ASSERT_EQ(node.get("/readyz").status, 503);
  BlockClient client;
  ASSERT_EQ(client.connect(node.ws_port()), "");
  EXPECT_EQ(client.call(unreadable_record_read())["error"]["code"], "IO_ERROR");

  ASSERT_EQ(node.post("/internal/drain/start", admin).status, 200);
  ASSERT_TRUE(qel::test::eventually([&] {
    const json drain = health_json(node.get("/internal/drain"));
    return drain.is_object() && drain.value("writer_locked", true) == false;
  }));
  const json released = health_json(node.get("/healthz"))["storage_recovery"];
  EXPECT_EQ(released["every_block_refused"], false) << released;
  EXPECT_EQ(released["unreadable_records"], json::array()) << released;
  // Not ready for its drain now, no longer for the record.
  EXPECT_EQ(health_json(node.get("/readyz")).value("reason", "").rfind("draining: ", 0), 0u);
  EXPECT_EQ(read_body(client), "kept");

  ASSERT_EQ(node.post("/internal/drain/cancel", admin).status, 200);
  const json resumed = health_json(node.get("/healthz"))["storage_recovery"];
  EXPECT_EQ(resumed["unreadable_records"], json::array({record.string()})) << resumed;
  EXPECT_EQ(node.get("/readyz").status, 503);
}

// A node whose disk breaks just after a write put the block's new body in
// place, so that neither the flush nor the undo goes through: the write is
// not answered while its undo is not on disk. Healed, the store's retry
// finishes the undo and the client is told IO_ERROR; killed first, the
// client is told nothing and the restarted node serves the block whole.
class FailingDiskNode : public ::testing::TestWithParam<bool> {
 protected:
  NodeOptions options(bool append_in_place = false) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    NodeOptions options{.env = {"LD_PRELOAD=" + std::string(QEL_BIN_DIR) +
                                    "/libfailing_disk_preload.so",
                                "QEL_FAILING_DISK=" + control_.string(),
                                std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                    ":verify_asan_link_order=0"}};
    if (append_in_place) options.env.push_back("STORAGE_TRUE_APPEND_FAST_PATH=1");
    return options;
  }

  // The disk breaks once a rename onto the block's `suffix` (its body, or
  // its manifest) went through.
  void break_after(const std::string& suffix) {
    const std::string body =
        storage::block_body_path(node_.blocks_dir(), kUnreadableRecordBlock).string();
    std::ofstream(control_ / "break_after") << body.substr(node_.blocks_dir().size()) + suffix;
  }

  // Broken, the change's undo failed too: the block is refused until the
  // store settles it, past its first retry.
  void wait_held() {
    ASSERT_TRUE(qel::test::eventually([&] { return fs::exists(control_ / "broken"); }))
        << node_.stderr_text();
    ASSERT_TRUE(qel::test::eventually([&] {
      const json health = health_json(node_.get("/healthz"));
      return health.is_object() && health["storage_recovery"]["unsettled_blocks"] == 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }

  // Healed (the test's parameter), the held change is answered IO_ERROR
  // (`answer` waits for it) and `client` reads the old body "kept"; killed
  // first, nothing was told and the restarted node serves the block whole,
  // old or `changed`.
  template <typename Answer>
  void expect_told_only_once_settled(Answer answer, BlockClient& client,
                                     const std::string& changed) {
    if (GetParam()) {
      fs::remove(control_ / "broken");
      const json told = answer();
      EXPECT_EQ(told["error"]["code"], "IO_ERROR") << told;
      EXPECT_EQ(health_json(node_.get("/healthz"))["storage_recovery"]["unsettled_blocks"], 0);
      EXPECT_EQ(read_body(client), "kept");
      return;
    }
    node_.signal(SIGKILL);
    node_.wait_exit();
    EXPECT_TRUE(answer().is_null()) << "told before the change was settled";
    ASSERT_EQ(node_.start(), "");
    BlockClient reader;
    ASSERT_EQ(reader.connect(node_.ws_port()), "");
    const std::string after = read_body(reader);
    EXPECT_TRUE(after == "kept" || after == changed) << after;
    EXPECT_EQ(health_json(node_.get("/healthz"))["storage_recovery"]["unsettled_blocks"], 0);
  }

  NodeProcess node_{QEL_BIN_DIR};
  const fs::path control_ = node_.path("failing-disk");
};

TEST_P(FailingDiskNode, WriteItCouldNotUndoIsAnsweredOnlyOnceSettled) {
  fs::create_directories(control_);
  ASSERT_EQ(node_.start(options()), "");
  BlockClient client;
  ASSERT_EQ(client.connect(node_.ws_port()), "");
  ASSERT_EQ(client.call(unreadable_record_write("kept"))["status"], "ok");

  break_after("");
  client.send(unreadable_record_write("replacement"));
  ASSERT_NO_FATAL_FAILURE(wait_held());
  expect_told_only_once_settled([&] { return client.receive(); }, client, "replacement");
}

// The same for an append written into the body in place, the disk broken
// once its manifest names it: the old manifest goes back and the body is cut
// back to it before the client is told IO_ERROR.
TEST_P(FailingDiskNode, InPlaceAppendItCouldNotUndoIsAnsweredOnlyOnceSettled) {
  fs::create_directories(control_);
  ASSERT_EQ(node_.start(options(true)), "");
  BlockClient client;
  ASSERT_EQ(client.connect(node_.ws_port()), "");
  ASSERT_EQ(client.call(unreadable_record_write("kept"))["status"], "ok");

  AppendClient appender;
  ASSERT_EQ(appender.connect(node_.ws_port()), "");
  const json ready = appender.call({{"action", "append_entries"}, {"protocol", "v3"},
                                    {"block_id", kUnreadableRecordBlock}, {"batch_id", "batch-1"},
                                    {"nonce_id", "wallet-nonce"},
                                    {"signature", kUnreadableRecordSignature},
                                    {"auth", {{"kind", "block_sig"}}}});
  ASSERT_EQ(ready["action"], "append_ready") << ready;
  break_after(".manifest");
  appender.send_append_chunk(kUnreadableRecordBlock, 0, " and more");
  appender.send({{"action", "append_finish"}, {"protocol", "v3"},
                 {"block_id", kUnreadableRecordBlock}, {"batch_id", "batch-1"}});
  ASSERT_NO_FATAL_FAILURE(wait_held());
  expect_told_only_once_settled([&] { return appender.read(); }, client, "kept and more");
}

INSTANTIATE_TEST_SUITE_P(Disk, FailingDiskNode, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "Healed" : "KilledFirst");
                         });

}  // namespace
}  // namespace qel::test
