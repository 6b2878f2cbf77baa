// The outbox walk of sync_outbox_pull over a real directory: which files
// count, the limit, and an outbox that cannot be listed.

#include "business/sync_journal.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/business/handler_fixture.h"
#include "tests/storage/temp_dir.h"

namespace qel::business {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OutboxWalk : public ::testing::Test {
 protected:
  fs::path outbox() const { return dir_.path() / "outbox"; }
  void record(const std::string& name, const std::string& text) {
    dir_.write_text(fs::path("outbox") / name, text);
  }

  storage::test::TempDir dir_;
};

TEST_F(OutboxWalk, MissingOutboxIsAnEmptyPage) {
  const auto page = SyncJournal::collect_outbox(outbox(), 100, 1000);
  EXPECT_TRUE(page.ok);
  EXPECT_EQ(page.items, json::array());
}

TEST_F(OutboxWalk, OnlyJsonFilesHoldingObjectsAreReturned) {
  record("a.json", R"({"commit_id":"a"})");
  record("b.json", R"(["an","array"])");
  record("c.json.tmp.x1", R"({"commit_id":"temporary"})");
  record("d.txt", R"({"commit_id":"other extension"})");
  record("e.json", "not json");
  fs::create_directories(outbox() / "f.json");
  const auto page = SyncJournal::collect_outbox(outbox(), 100, 1000);
  ASSERT_TRUE(page.ok);
  EXPECT_EQ(page.items, json::array({{{"commit_id", "a"}}}));
}

TEST_F(OutboxWalk, LimitCountsRecordsAndZeroReadsOneFile) {
  for (int i = 0; i < 5; ++i) record(std::to_string(i) + ".json", R"({"n":)" + std::to_string(i) + "}");
  const struct {
    std::uint64_t limit;
    std::size_t max_entries;
    std::size_t returned;
  } cases[] = {{2, 1000, 2}, {0, 1000, 1}, {100, 1000, 5}, {100, 3, 3}};
  for (const auto& c : cases) {
    const auto page = SyncJournal::collect_outbox(outbox(), c.limit, c.max_entries);
    EXPECT_TRUE(page.ok);
    EXPECT_EQ(page.items.size(), c.returned) << c.limit << " " << c.max_entries;
  }
}

// The items never pass max_bytes as compact JSON with a comma after each:
// a page that would is dropped and says how many records fitted, and a file
// longer than the bound is not read at all.
TEST_F(OutboxWalk, RecordsPastTheByteBoundAreNotCollected) {
  const std::string text = R"({"n":"0123456789"})";  // 18 bytes, 19 with its comma
  for (int i = 0; i < 3; ++i) record(std::to_string(i) + ".json", text);
  const struct {
    std::size_t max_bytes;
    bool too_large;
    std::size_t fitting;
    std::size_t returned;
  } cases[] = {{57, false, 0, 3}, {56, true, 2, 0}, {19, true, 1, 0}, {18, true, 0, 0}};
  for (const auto& c : cases) {
    const auto page = SyncJournal::collect_outbox(outbox(), 100, 1000, c.max_bytes);
    EXPECT_TRUE(page.ok);
    EXPECT_EQ(page.too_large, c.too_large) << c.max_bytes;
    EXPECT_EQ(page.fitting, c.fitting) << c.max_bytes;
    EXPECT_EQ(page.items.size(), c.returned) << c.max_bytes;
  }
  // A long file is refused by its size, whatever it holds.
  record("3.json", "[" + std::string(100, ' ') + "]");
  const auto page = SyncJournal::collect_outbox(outbox(), 100, 1000, 99);
  EXPECT_TRUE(page.too_large);
}

TEST_F(OutboxWalk, OutboxThatCannotBeListedIsAnError) {
  // A link to itself exists but never resolves to a directory.
  fs::create_directories(dir_.path());
  fs::create_symlink(outbox(), outbox());
  const auto looped = SyncJournal::collect_outbox(outbox(), 100, 1000);
  EXPECT_FALSE(looped.ok);
  EXPECT_FALSE(looped.error.empty());
  EXPECT_EQ(looped.items, json::array());

  fs::remove(outbox());
  std::ofstream(outbox()) << "a file where the directory should be";
  EXPECT_FALSE(SyncJournal::collect_outbox(outbox(), 100, 1000).ok);
}

}  // namespace
}  // namespace qel::business

namespace qel::business {
namespace {

// The outbox walk is a store job: it is admitted against the store's queue
// like any other, and a full queue answers SERVICE_UNAVAILABLE at once.
class OutboxPullAdmission : public test::HandlerFixture,
                            public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(OutboxPullAdmission, FullStoreQueueRefusesThePull) {
  const std::uint32_t queue_max = GetParam();
  start(queue_max);
  SyncJournal journal(config_.storage, "node-1", *store_);
  test::RecordingSession recorder;
  journal.handle_sync_outbox_pull(recorder.request(), {{"action", "sync_outbox_pull"}});
  const nlohmann::json reply = recorder.wait_reply();
  EXPECT_EQ(reply["action"], "sync_outbox_pull") << reply;
  if (queue_max == 0) {
    EXPECT_EQ(reply["error"]["code"], "SERVICE_UNAVAILABLE") << reply;
  } else {
    EXPECT_EQ(reply["status"], "ok") << reply;
    EXPECT_EQ(reply["returned"], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(QueueLimits, OutboxPullAdmission, ::testing::Values(0u, 4096u));

}  // namespace
}  // namespace qel::business
