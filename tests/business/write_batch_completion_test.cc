// The one final reply of a write batch: the timer duration, the error
// envelope and the phase switch that lets exactly one side answer.

#include "business/write_batch_completion.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/business/recording_session.h"
#include "tests/business/stderr_capture.h"
#include "tests/storage/temp_dir.h"

namespace qel::business {
namespace {

using nlohmann::json;
using protocol::ErrorCode;

// The rows fit a sum of attempts, retry waits and 5000 ms, held at 25000. Row two: two attempts of
// 1000 plus 5000 plus 500 for the one retry gives 7500. A strict batch adds the quorum time: 100 +
// 5000 + 2000 = 7100, while 30000 would give 35100 and is cut to 25000. A read timeout of 0 counts
// as 1 ms, hence 5001. The last row needs a sum that does not wrap at 32 bits.
TEST(FinishTimer, DurationFromRelayAndQuorumSettings) {
  struct Case {
    std::uint32_t read_timeout_ms, retries;
    bool strict;
    std::uint32_t quorum_ms, expected;
  };
  const std::vector<Case> cases = {
      {5000, 3, false, 30000, 25000},  // 28000 held at the ceiling
      {1000, 1, false, 30000, 7500},
      {0, 0, false, 30000, 5001},
      {100, 0, false, 30000, 5100},
      {100, 0, true, 30000, 25000},
      {100, 0, true, 2000, 7100},
      {1, 0, false, 0, 5001},
      {4000000000u, 4000000000u, true, 4000000000u, 25000},  // no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteBatchCompletion::finish_timer_ms(c.read_timeout_ms, c.retries, c.strict,
                                                     c.quorum_ms),
              c.expected)
        << c.read_timeout_ms << " " << c.retries << " " << c.strict;
  }
}

// Null details still yield a reason: the code's name in lower case with spaces for underscores.
TEST(CompleteError, NullDetailsGetTheCodesNameAsTheReason) {
  const json reply =
      WriteBatchCompletion::make_complete_error(ErrorCode::RELAY_REJECTED, "b1", "v3", nullptr);
  EXPECT_EQ(reply["action"], "write_batch_complete");
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["atomicity"], "per_block");
  EXPECT_EQ(reply["error_details"], json({{"reason", "relay rejected"}}));
  // The details are carried twice, at the top level and inside error, and both copies must agree,
  // for the default reason here and for the caller's own details below.
  EXPECT_EQ(reply["error"]["details"], reply["error_details"]);
  EXPECT_EQ(reply["error"]["code"], "RELAY_REJECTED");
  const json with = WriteBatchCompletion::make_complete_error(ErrorCode::INVALID_INPUT, "b1",
                                                              "v3", {{"reason", "x"}});
  EXPECT_EQ(with["error"]["details"], with["error_details"]);
}

// A completion on an I/O context that never runs: the timer never fires,
// so each test decides by hand who answers.
class CompletionTest : public ::testing::Test {
 protected:
  // With the default null staging the completion has no files to remove. Tests that pass one keep
  // their own shared pointer so that they can still ask for the item's path afterwards.
  std::shared_ptr<WriteBatchCompletion> make(std::uint64_t items,
                                             std::shared_ptr<WriteBatchStaging> staging = nullptr) {
    return std::make_shared<WriteBatchCompletion>(io_, session_.request(), "b1", "v3",
                                                  kBinaryChunksTexts, items, 10, 5000,
                                                  std::move(staging));
  }
  std::shared_ptr<WriteBatchStaging> staging_with_file() {
    std::string error;
    auto staging = WriteBatchStaging::create(dir_.path().string(), "s", error);
    // EXPECT and not ASSERT, since a gtest ASSERT returns without a value and does not compile in
    // a function that returns one.
    EXPECT_TRUE(staging && staging->create_item_file(0)) << error;
    return staging;
  }

  // Members are destroyed in reverse order, so the directory outlives the session and the I/O
  // context. The completions are locals of each test and go before all of them.
  storage::test::TempDir dir_;
  boost::asio::io_context io_;
  test::RecordingSession session_;
};

// The item count given to make decides when the reply goes out: with 2, the first entry is only
// stored and the second sends. The error and third entry that follow must change nothing, so there
// is still one reply with two results.
TEST_F(CompletionTest, LastEntrySendsOneSuccessReplyAndLaterOnesAreDropped) {
  auto completion = make(2);
  ASSERT_TRUE(completion->begin_commit());
  completion->send_complete({{"item_id", "a"}});
  EXPECT_TRUE(session_.texts().empty());
  completion->send_complete({{"item_id", "b"}});
  completion->send_error(ErrorCode::INTERNAL_ERROR, nullptr);
  completion->send_complete({{"item_id", "c"}});
  const auto replies = session_.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["status"], "ok");
  EXPECT_EQ(replies[0]["results"].size(), 2u);
}

// The error takes the batch out of its open phase, so begin_commit returns false, which tells the
// caller not to hand anything to the store. As no write can have begun, the staged file is removed
// at once, and the entry sent afterwards adds no second reply.
TEST_F(CompletionTest, ErrorBeforeTheCommitWinsAndRemovesStaging) {
  auto staging = staging_with_file();
  auto completion = make(1, staging);
  completion->send_error(ErrorCode::RELAY_REJECTED, {{"reason", "relay_validate_failed"}});
  EXPECT_FALSE(completion->begin_commit());
  EXPECT_FALSE(std::filesystem::exists(staging->item_path(0)));
  completion->send_complete({{"item_id", "a"}});
  ASSERT_EQ(session_.replies().size(), 1u);
  EXPECT_EQ(session_.replies()[0]["error"]["code"], "RELAY_REJECTED");
}

// The counterpart of the test above: once begin_commit has returned true, an error still answers
// the client, but the file has to stay because a store write may be reading it.
TEST_F(CompletionTest, ErrorDuringTheCommitLeavesFilesTheStoreMayRead) {
  auto staging = staging_with_file();
  auto completion = make(1, staging);
  ASSERT_TRUE(completion->begin_commit());
  completion->send_error(ErrorCode::INTERNAL_ERROR, {{"reason", "write_batch_finish_exception"}});
  EXPECT_TRUE(std::filesystem::exists(staging->item_path(0)));
  EXPECT_EQ(session_.replies().size(), 1u);
}

TEST_F(CompletionTest, QuorumOutcomeCompletesTheEntry) {
  auto completion = make(3);
  ASSERT_TRUE(completion->begin_commit());
  QuorumWaitOutcome missed;
  missed.code = ErrorCode::QUORUM_NOT_REACHED;
  missed.details = {{"required_acks", 2}};
  // A missed quorum overrides the entry's success with false but keeps its other fields, such as
  // bytes. The outcome's details had no reason, so one is derived from the code next to
  // required_acks.
  completion->complete_after_quorum({{"item_id", "a"}, {"success", true}, {"bytes", 1}}, missed);
  QuorumWaitOutcome degraded;
  degraded.ok = true;
  // ok together with accepted keeps the entry but adds the status "accepted" and the replication
  // object. The third outcome, with ok alone, leaves its entry exactly as passed in.
  degraded.accepted = true;
  degraded.replication = {{"policy", "degraded_async"}};
  completion->complete_after_quorum({{"item_id", "b"}, {"success", true}}, degraded);
  QuorumWaitOutcome local;
  local.ok = true;
  completion->complete_after_quorum({{"item_id", "c"}, {"success", true}}, local);
  // Three calls meet the three items announced to make, so the reply exists by now, with results
  // in call order.
  const json results = session_.replies().at(0)["results"];
  EXPECT_EQ(results[0], json({{"item_id", "a"},
                              {"success", false},
                              {"bytes", 1},
                              {"error", "QUORUM_NOT_REACHED"},
                              {"error_details",
                               {{"required_acks", 2}, {"reason", "quorum not reached"}}}}));
  EXPECT_EQ(results[1]["status"], "accepted");
  EXPECT_EQ(results[1]["replication"]["policy"], "degraded_async");
  EXPECT_EQ(results[2], json({{"item_id", "c"}, {"success", true}}));
}

// A client's batch id is part of the finish line, never a line of its own.
TEST_F(CompletionTest, BatchIdCannotForgeALineAtTheFinish) {
  auto completion = std::make_shared<WriteBatchCompletion>(
      io_, session_.request(), "b\nFAKE2: injected line", "v3", kBinaryChunksTexts, 1, 10, 5000,
      nullptr);
  test::StderrCapture capture;
  ASSERT_TRUE(completion->begin_commit());
  completion->send_complete({{"item_id", "a"}});
  const std::string text = capture.text();
  // The newline must show as the four characters \x0a; the doubled backslash here is C++ escaping
  // for a single one. The rest of the id stays readable on the same line, and the one real newline
  // matched is the line's end.
  EXPECT_NE(text.find("write_batch_complete sent status=ok batch_id=b\\x0aFAKE2: injected line "
                      "results=1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\nFAKE2"), std::string::npos) << text;
}

}  // namespace
}  // namespace qel::business
