// Appends sent whole without waiting for append_ready / append_batch_ready:
// the chunks and the finish take their place behind the opening, so the
// client hears the same answers as one that waited, and nothing is left
// open for a later request to trip over. The opening is held behind an
// unanswered change to the block (a turn taken and not yet ended), as it is
// behind a large write still being stored.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/business/append_fixture.h"
#include "tests/business/session_state_maps.h"

namespace qel::business {
namespace {
// Named, so that its helpers hide those of other files in one unity build.
namespace without_waiting {

using nlohmann::json;
using test::AppendFixture;
using test::code_of;
using test::RecordingSession;

constexpr const char* kBlock = "0123456789abcdef";
const std::vector<std::string> kBatchBlocks = {"0000000000000001", "0000000000000002"};

json entries(json extra = json::object()) {
  json r = {{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", kBlock},
            {"batch_id", "b-1"},          {"nonce_id", "n-1"}};
  r.update(extra);
  return r;
}

json finish(const std::string& batch_id = "b-1") {
  return {{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", kBlock},
          {"batch_id", batch_id}};
}

json batch(json extra = json::object()) {
  json blocks = json::array();
  for (const auto& id : kBatchBlocks) blocks.push_back({{"block_id", id}});
  json r = {{"action", "append_batch"}, {"protocol", "v3"}, {"batch_id", "ab-1"},
            {"nonce_id", "wallet-nonce"}, {"blocks", blocks}};
  r.update(extra);
  return r;
}

json batch_finish() {
  return {{"action", "append_batch_finish"}, {"protocol", "v3"}, {"batch_id", "ab-1"}};
}

class AppendWithoutWaitingTest : public AppendFixture {
 protected:
  // An earlier change to each block that the store has not answered yet.
  void hold(const std::vector<std::string>& block_ids) {
    for (const auto& id : block_ids) held_.push_back(state_->change_order.take(id));
  }
  void release() { held_.clear(); }

  std::vector<std::shared_ptr<BlockChangeOrder::Turn>> held_;
};

struct PipelinedStreamCase {
  const char* name;
  json extra;  // of append_entries
  std::vector<std::pair<std::uint64_t, std::string>> frames;
  std::string opening;  // append_entries' answer: its action or error code
  std::string finished;  // append_finish's answer: its action or error code
  std::string stored;
};

void PrintTo(const PipelinedStreamCase& c, std::ostream* out) { *out << c.name; }

class PipelinedStreams : public AppendWithoutWaitingTest,
                         public ::testing::WithParamInterface<PipelinedStreamCase> {};

std::string outcome(const json& reply) {
  return reply.contains("error") ? code_of(reply) : reply.value("action", "");
}

// Used to answer the finish STREAM_NOT_FOUND, then open the stream anyway
// and keep it open, so every later append_entries on the block was CONFLICT.
TEST_P(PipelinedStreams, ChunksAndFinishWaitForTheOpening) {
  const PipelinedStreamCase& c = GetParam();
  start_append();
  hold({kBlock});
  auto opening = send(entries(c.extra));
  for (const auto& [offset, bytes] : c.frames) {
    EXPECT_TRUE(append_chunk(kBlock, offset, bytes).empty()) << "a kept chunk is not answered";
  }
  auto finishing = send(finish());
  EXPECT_TRUE(finishing->texts().empty()) << "the finish waits for the opening";
  // A chunk after the finish belongs to no stream, as it would after a
  // finish that waited.
  const auto late = append_chunk(kBlock, 0, "late");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(code_of(late[0]), "STREAM_NOT_FOUND");
  release();

  EXPECT_EQ(outcome(opening->wait_reply()), c.opening);
  const json done = finishing->wait_reply();
  EXPECT_EQ(outcome(done), c.finished) << done;
  EXPECT_EQ(done["block_id"], kBlock);
  EXPECT_EQ(body_of(kBlock), c.stored);
  EXPECT_EQ(test::open_append_streams(*state_), 0u);
  // Nothing left open: the next append opens at the block's new size.
  const json next = call(entries());
  ASSERT_EQ(next["action"], "append_ready") << next;
  EXPECT_EQ(next["append_offset"], c.stored.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelinedStreams,
    ::testing::Values(
        PipelinedStreamCase{"declared", {{"bytes", 11}}, {{0, "hello"}, {5, " world"}},
                            "append_ready", "append_complete", "hello world"},
        PipelinedStreamCase{"undeclared", json::object(), {{0, "abc"}}, "append_ready",
                            "append_complete", "abc"},
        PipelinedStreamCase{"no_chunk", {{"bytes", 0}}, {}, "append_ready", "append_complete",
                            ""},
        PipelinedStreamCase{"gap", json::object(), {{0, "hello"}, {7, "x"}}, "append_ready",
                            "INVALID_PAYLOAD", ""},
        PipelinedStreamCase{"short_of_declared", {{"bytes", 8}}, {{0, "abc"}}, "append_ready",
                            "INVALID_PAYLOAD", ""},
        PipelinedStreamCase{"opening_refused", {{"expected_size", 5}}, {{0, "abc"}}, "CONFLICT",
                            "STREAM_NOT_FOUND", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppendWithoutWaitingTest, StreamsOneAfterAnotherOnOneBlockKeepTheirOrder) {
  start_append();
  hold({kBlock});
  auto first = send(entries({{"bytes", 3}}));
  append_chunk(kBlock, 0, "one");
  auto first_done = send(finish());
  auto second = send(entries({{"bytes", 3}, {"batch_id", "b-2"}}));
  append_chunk(kBlock, 0, "two");
  auto second_done = send(finish("b-2"));
  release();

  EXPECT_EQ(first->wait_reply()["append_offset"], 0);
  EXPECT_EQ(first_done->wait_reply()["action"], "append_complete");
  EXPECT_EQ(second->wait_reply()["append_offset"], 3);
  EXPECT_EQ(second_done->wait_reply()["action"], "append_complete");
  EXPECT_EQ(body_of(kBlock), "onetwo");
}

TEST_F(AppendWithoutWaitingTest, StoreRefusingTheOpeningAnswersTheWaitingFinish) {
  start_append(0);
  hold({kBlock});
  auto opening = send(entries({{"bytes", 3}}));
  append_chunk(kBlock, 0, "abc");
  auto finishing = send(finish());
  release();
  EXPECT_EQ(code_of(opening->wait_reply()), "SERVICE_UNAVAILABLE");
  const json done = finishing->wait_reply();
  EXPECT_EQ(code_of(done), "STREAM_NOT_FOUND");
  EXPECT_EQ(done["error"]["details"]["reason"], "append_entries was refused");
  EXPECT_EQ(test::open_append_streams(*state_), 0u);
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
  EXPECT_EQ(state_->budget->usage().buffered_bytes, 0u);
}

// A finish naming another batch used to commit the open append.
TEST_F(AppendWithoutWaitingTest, FinishNamingAnotherBatchIsRefusedAndLeavesTheAppendOpen) {
  start_append();
  ASSERT_EQ(call(entries())["action"], "append_ready");
  append_chunk(kBlock, 0, "abc");
  for (const json& batch_id : {json("b-2"), json(""), json(7)}) {
    json request = finish();
    request["batch_id"] = batch_id;
    const json refused = call(request);
    EXPECT_EQ(code_of(refused), "STREAM_NOT_FOUND") << batch_id;
    EXPECT_EQ(refused["error"]["details"]["reason"],
              "the append open for this block has another batch_id");
  }
  EXPECT_EQ(body_of(kBlock), "");
  EXPECT_EQ(call(finish())["action"], "append_complete");
  EXPECT_EQ(body_of(kBlock), "abc");
}

TEST_F(AppendWithoutWaitingTest, RecordsAndFinishWaitForTheBatchOpening) {
  start_append();
  hold(kBatchBlocks);
  auto opening = send(batch({{"records_count", 2}, {"total_bytes", 6}}));
  EXPECT_TRUE(record_chunk("ab-1", "a", 0, "one").empty());
  EXPECT_TRUE(record_chunk("ab-1", "b", 0, "two").empty());
  auto finishing = send(batch_finish());
  EXPECT_TRUE(finishing->texts().empty()) << "the finish waits for the opening";
  const auto late = record_chunk("ab-1", "c", 0, "x");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(code_of(late[0]), "BATCH_NOT_FOUND");
  release();

  EXPECT_EQ(opening->wait_reply()["action"], "append_batch_ready");
  const json done = finishing->wait_reply();
  ASSERT_EQ(done["action"], "append_batch_complete") << done;
  EXPECT_EQ(body_of(kBatchBlocks[0]), "one");
  EXPECT_EQ(body_of(kBatchBlocks[1]), "two");
  EXPECT_EQ(test::open_append_batches(*state_), 0u);
  // The id is free again.
  EXPECT_EQ(call(batch())["action"], "append_batch_ready");
}

TEST_F(AppendWithoutWaitingTest, StoreRefusingTheBatchOpeningAnswersTheWaitingFinish) {
  start_append(0);
  hold(kBatchBlocks);
  auto opening = send(batch({{"records_count", 2}, {"total_bytes", 6}}));
  record_chunk("ab-1", "a", 0, "one");
  auto finishing = send(batch_finish());
  release();
  EXPECT_EQ(code_of(opening->wait_reply()), "SERVICE_UNAVAILABLE");
  const json done = finishing->wait_reply();
  EXPECT_EQ(code_of(done), "BATCH_NOT_FOUND");
  EXPECT_EQ(done["error"]["details"]["reason"], "append_batch was refused");
  EXPECT_EQ(test::open_append_batches(*state_), 0u);
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
}

}  // namespace without_waiting
}  // namespace
}  // namespace qel::business
