// Append batches through the handler: opening, record frames, finish,
// nonce verification and the sequential appends.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/business/append_fixture.h"
#include "tests/business/stderr_capture.h"
#include "tests/business/session_state_maps.h"

namespace qel::business {
namespace {

using nlohmann::json;
using qel::test::ScriptedAnswer;
using test::AppendFixture;
using test::code_of;

// Drives whole append batches through the handler and checks both the replies and what ends up in
// the store. A test calls start_append first, with its limits set before that, then opens a batch,
// sends record frames and asks for the finish, which pairs sorted records with blocks, has the
// nonce verified and appends block after block. Frames for an open batch get no reply, and an
// error in one is kept until the finish reports it. Several tests end by checking that the batch
// or its budget is gone, since anything left behind would count against the next batch.
const std::vector<std::string> kBlocks = {"0000000000000001", "0000000000000002",
                                          "0000000000000003"};

// extra is merged last, so a test can add fields such as total_bytes or replace one set here. No
// totals are declared by default.
json batch(const std::vector<std::string>& block_ids, json extra = json::object(),
           const std::string& batch_id = "ab-1") {
  json blocks = json::array();
  for (const auto& id : block_ids) blocks.push_back({{"block_id", id}});
  json r = {{"action", "append_batch"}, {"protocol", "v3"}, {"batch_id", batch_id},
            {"nonce_id", "wallet-nonce"}, {"blocks", blocks}};
  r.update(extra);
  return r;
}

json batch_finish(const std::string& batch_id = "ab-1") {
  return {{"action", "append_batch_finish"}, {"protocol", "v3"}, {"batch_id", batch_id}};
}

class AppendBatchTest : public AppendFixture {};

// The records arrive as b, 10, 9 and are matched to the blocks as 9, 10, b. Plain text order would
// put 10 before 9 and give the first block "ten". The declared total of 9 is three records of
// three bytes.
TEST_F(AppendBatchTest, RecordsMeetBlocksInRecordOrderWithOneCompletion) {
  start_append();
  const json ready = call(batch(kBlocks, {{"records_count", 3}, {"total_bytes", 9}}));
  ASSERT_EQ(ready["action"], "append_batch_ready") << ready;
  EXPECT_EQ(ready["chunk_magic"], "QELR");
  ASSERT_EQ(ready["blocks_state"].size(), 3u);
  EXPECT_EQ(ready["blocks_state"][0]["append_offset"], 0);

  record_chunk("ab-1", "b", 0, "BBB");
  record_chunk("ab-1", "10", 0, "te");
  record_chunk("ab-1", "10", 2, "n");
  record_chunk("ab-1", "9", 0, "nin");
  // send rather than call keeps the reply object, so the count of texts below can show that the
  // finish was answered once.
  auto finish = send(batch_finish());
  const json done = finish->wait_reply();
  ASSERT_EQ(done["action"], "append_batch_complete") << done;
  EXPECT_EQ(done["bytes_appended"], 9);
  EXPECT_EQ(done["committed_block_ids"], json(kBlocks));
  EXPECT_EQ(done["atomicity"], "per_block");
  EXPECT_EQ(body_of(kBlocks[0]), "nin");
  EXPECT_EQ(body_of(kBlocks[1]), "ten");
  EXPECT_EQ(body_of(kBlocks[2]), "BBB");
  EXPECT_EQ(finish->texts().size(), 1u);

  // The nonce is verified once for the whole batch, with the block ids in request order.
  const auto nonces = relay().requests_to("/wallet/nonce/verify");
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(nonces[0].json, json({{"protocol", "v3"},
                                  {"nonce_id", "wallet-nonce"},
                                  {"scope", "append"},
                                  {"block_ids", kBlocks},
                                  {"blocks_count", 3},
                                  {"total_bytes", 9},
                                  {"records_count", 3}}));
  // The id is free again, and the budget back to nothing.
  EXPECT_EQ(code_of(call(batch_finish())), "BATCH_NOT_FOUND");
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
  EXPECT_EQ(state_->budget->usage().buffered_bytes, 0u);
}

TEST_F(AppendBatchTest, FirstFailingBlockEndsTheRunAndNamesTheCommittedOnes) {
  start_append();
  // Gives the second block 3 bytes before the opening. The append after it makes 4, so the state
  // seen at the opening is out of date when that block's turn comes.
  ASSERT_TRUE(store_->do_append(kBlocks[1], storage::Bytes{'o', 'l', 'd'},
                                storage::CommitOptions{}).ok);
  ASSERT_EQ(call(batch(kBlocks))["action"], "append_batch_ready");
  // The second block moves after the opening.
  ASSERT_TRUE(store_->do_append(kBlocks[1], storage::Bytes{'!'}, storage::CommitOptions{}).ok);
  record_chunk("ab-1", "1", 0, "one");
  record_chunk("ab-1", "2", 0, "two");
  record_chunk("ab-1", "3", 0, "three");
  const json done = call(batch_finish());
  EXPECT_EQ(code_of(done), "CONFLICT") << done;
  EXPECT_EQ(done["block_id"], kBlocks[1]);
  // The batch is not undone as a whole: the first block stays committed, the second keeps "old!"
  // and the third stays empty. The client needs committed_block_ids to know what is already
  // stored.
  EXPECT_EQ(done["error"]["details"], json({{"reason", "conflict"},
                                            {"atomicity", "per_block"},
                                            {"committed_block_ids", {kBlocks[0]}},
                                            {"failed_block_id", kBlocks[1]},
                                            {"current_size", 4},
                                            {"current_head_hash",
                                             store_->do_get_block_info(kBlocks[1]).head_hash}}));
  EXPECT_EQ(body_of(kBlocks[0]), "one");
  EXPECT_EQ(body_of(kBlocks[1]), "old!");
  EXPECT_EQ(body_of(kBlocks[2]), "");
}

// Refused at the opening, not at its turn after the blocks before it were
// appended: a client told "refused" resends the whole batch.
TEST_F(AppendBatchTest, InvalidBlockIdRefusesTheBatchAtTheOpening) {
  start_append();
  const json refused = call(batch({kBlocks[0], "not-a-block"}));
  EXPECT_EQ(refused["action"], "append_batch") << refused;
  EXPECT_EQ(code_of(refused), "BLOCK_ID_INVALID") << refused;
  EXPECT_EQ(refused["block_id"], "not-a-block");
  EXPECT_EQ(refused["error"]["details"]["item_index"], 1) << refused;
  // No batch was kept, so a record sent anyway is told BATCH_NOT_FOUND.
  EXPECT_EQ(test::open_append_batches(*state_), 0u);
  EXPECT_EQ(code_of(record_chunk("ab-1", "1", 0, "a").at(0)), "BATCH_NOT_FOUND");
  EXPECT_EQ(body_of(kBlocks[0]), "");
}

// Records and blocks are paired one to one, so two blocks with one record are refused before the
// first append. The records_count in the reply is what arrived, as the request declared none.
TEST_F(AppendBatchTest, RecordCountMustMatchTheBlocks) {
  start_append();
  ASSERT_EQ(call(batch({kBlocks[0], kBlocks[1]}))["action"], "append_batch_ready");
  record_chunk("ab-1", "1", 0, "only");
  record_chunk("ab-1", "2", 0, "");  // holds no byte: not a record
  const json done = call(batch_finish());
  EXPECT_EQ(code_of(done), "INVALID_INPUT");
  EXPECT_EQ(done["error"]["details"], json({{"reason", "blocks/records cardinality mismatch"},
                                            {"blocks_count", 2},
                                            {"records_count", 1}}));
  EXPECT_EQ(body_of(kBlocks[0]), "");
}

// The declared 100 bytes also differ from the 0 received, yet the reason given is the missing
// data, so that check comes first. The second finish shows that the refusal dropped the batch.
TEST_F(AppendBatchTest, EmptyBatchIsRefusedAndDropped) {
  start_append();
  ASSERT_EQ(call(batch({kBlocks[0]}, {{"total_bytes", 100}}))["action"], "append_batch_ready");
  const json done = call(batch_finish());
  EXPECT_EQ(code_of(done), "INVALID_INPUT");
  EXPECT_EQ(done["action"], "append_batch_finish");
  EXPECT_EQ(done["error"]["details"]["reason"], "no binary data received");
  EXPECT_EQ(code_of(call(batch_finish())), "BATCH_NOT_FOUND");
}

// A malformed frame naming the batch (answered by the frame dispatch) used
// to leave the batch to commit without the frame's bytes.
TEST_F(AppendBatchTest, MalformedFrameNamingTheBatchFailsIt) {
  start_append();
  ASSERT_EQ(call(batch({kBlocks[0]}))["action"], "append_batch_ready");
  record_chunk("ab-1", "r1", 0, "abc");
  protocol::ChunkFrame head;
  head.kind = protocol::FrameKind::RecordChunk;
  head.batch_id = "ab-1";
  head.record_id = "r1";
  AppendHandler::fail_refused_record_chunk(state_, head, "8 bytes past data_len 4");
  // The "abc" received earlier was well formed but is dropped too, because a batch that lost a
  // frame must not commit part of a record. The text passed in comes back after the prefix
  // "malformed QELR frame: ".
  const json done = call(batch_finish());
  EXPECT_EQ(code_of(done), "INVALID_PAYLOAD") << done;
  EXPECT_EQ(done["error"]["details"],
            json({{"reason", "malformed QELR frame: 8 bytes past data_len 4"}, {"record_id", "r1"}}));
  EXPECT_EQ(body_of(kBlocks[0]), "");
}

// The test sends the same five bytes, 12345, for each row; a row varies what is declared about
// them. A record_len of 0 declares no length, and null details mean the batch should complete.
struct DeclaredCase {
  const char* name;
  json extra;
  std::uint32_t record_len;
  json details;
};

void PrintTo(const DeclaredCase& c, std::ostream* out) { *out << c.name; }

// AppendFixture already brings in testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class BatchDeclaredBytes : public AppendFixture,
                           public ::testing::WithParamInterface<DeclaredCase> {};

// A finish used to append whatever records arrived, short or not.
TEST_P(BatchDeclaredBytes, FinishComparesWhatArrivedWithWhatWasDeclared) {
  const DeclaredCase& c = GetParam();
  start_append();
  ASSERT_EQ(call(batch({kBlocks[0]}, c.extra))["action"], "append_batch_ready");
  record_chunk("ab-1", "r1", 0, "12345", c.record_len);
  const json done = call(batch_finish());
  if (c.details.is_null()) {
    EXPECT_EQ(done["action"], "append_batch_complete") << done;
    return;
  }
  EXPECT_EQ(code_of(done), "INVALID_PAYLOAD") << done;
  EXPECT_EQ(done["action"], "append_batch_finish");
  EXPECT_EQ(done["error"]["details"], c.details);
  EXPECT_EQ(body_of(kBlocks[0]), "");
  // An empty request list shows that the mismatch is caught before the relay is asked about the
  // nonce.
  EXPECT_TRUE(relay().requests().empty());
}

// The total and the record length are checked separately. TotalShort declares 8, gets 5 and names
// no record; RecordShort declares 6 for r1 alone, and its details carry the record_id.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchDeclaredBytes,
    ::testing::Values(
        DeclaredCase{"AllMatch", {{"total_bytes", 5}}, 5, nullptr},
        DeclaredCase{"NothingDeclared", json::object(), 0, nullptr},
        DeclaredCase{"TotalShort", {{"total_bytes", 8}}, 0,
                     {{"reason", "bytes received differ from the bytes declared"},
                      {"declared_bytes", 8},
                      {"received_bytes", 5}}},
        DeclaredCase{"RecordShort", json::object(), 6,
                     {{"reason", "bytes received differ from the bytes declared"},
                      {"record_id", "r1"},
                      {"declared_bytes", 6},
                      {"received_bytes", 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A full store queue at opening used to report every block at size 0.
TEST_F(AppendBatchTest, RefusedOpeningDropsTheBatchSoItsIdIsFree) {
  start_append(0);
  // The second round uses the same id, which would still be taken if the first refusal had left
  // the batch behind.
  for (int i = 0; i < 2; ++i) {
    const json reply = call(batch(kBlocks));
    EXPECT_EQ(code_of(reply), "SERVICE_UNAVAILABLE") << reply;
    EXPECT_EQ(reply["batch_id"], "ab-1");
  }
  EXPECT_EQ(test::open_append_batches(*state_), 0u);
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
}

TEST_F(AppendBatchTest, RecordBytesAreBoundedByTheBatchLimitAndTheBudget) {
  // A batch may hold 8 bytes and the connection may buffer 6. ab-1 reaches 5 + 3 = 8, which the
  // batch allows and the connection does not. ab-2 reaches 5 + 4 = 9, past both, and the batch's
  // limit is the one reported.
  config_.limits.max_append_batch_bytes = 8;
  SessionBudgetLimits limits;
  limits.max_buffered_bytes = 6;
  start_append(4096, limits);
  ASSERT_EQ(call(batch({kBlocks[0]}))["action"], "append_batch_ready");
  record_chunk("ab-1", "1", 0, "12345");
  record_chunk("ab-1", "1", 5, "678");  // 8 bytes: over the connection's 6
  // The failed batch gives its bytes back at once, without waiting for the finish, so they do not
  // take room from other streams.
  EXPECT_EQ(state_->budget->usage().buffered_bytes, 0u);
  const json over_budget = call(batch_finish());
  EXPECT_EQ(code_of(over_budget), "BATCH_LIMIT_EXCEEDED") << over_budget;

  ASSERT_EQ(call(batch({kBlocks[0]}, json::object(), "ab-2"))["action"], "append_batch_ready");
  record_chunk("ab-2", "1", 0, "12345");
  record_chunk("ab-2", "2", 0, "6789");  // 9 bytes: over the batch's 8
  const json over_batch = call(batch_finish("ab-2"));
  EXPECT_EQ(code_of(over_batch), "PAYLOAD_TOO_LARGE") << over_batch;
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
}

TEST_F(AppendBatchTest, NodeBudgetRefusesADeclaredTotalAtTheOpening) {
  // The node has room for 10 bytes and another connection will hold 6. Declaring 5 would make 11
  // and is refused; declaring 4 makes exactly 10 and opens.
  auto node = std::make_shared<ClientBufferBudget>(10);
  start_append(4096, SessionBudgetLimits{}, NodeBudgets{node, nullptr});
  // Held by the same client's other connections: past its share too.
  ASSERT_TRUE(node->try_reserve({"", "another connection"}, 6, ClientBufferBudget::Kind::request));
  const json refused = call(batch({kBlocks[0]}, {{"total_bytes", 5}}));
  EXPECT_EQ(code_of(refused), "SERVICE_UNAVAILABLE") << refused;
  EXPECT_EQ(test::open_append_batches(*state_), 0u);
  EXPECT_EQ(node->used(), 6u);

  ASSERT_EQ(call(batch({kBlocks[0]}, {{"total_bytes", 4}}))["action"], "append_batch_ready");
  // The declared total is reserved at the opening, so the four bytes that follow use that room and
  // the count stays at 10.
  EXPECT_EQ(node->used(), 10u);
  record_chunk("ab-1", "1", 0, "abcd");
  EXPECT_EQ(node->used(), 10u);
  record_chunk("ab-1", "1", 4, "e");  // past the declaration: fails at once
  // Going past the declaration releases the batch's 4 bytes, while the batch itself stays known so
  // that the finish can say why it failed.
  EXPECT_EQ(node->used(), 6u);
  const json done = call(batch_finish());
  EXPECT_EQ(code_of(done), "INVALID_PAYLOAD") << done;
  EXPECT_EQ(done["error"]["details"]["declared_bytes"], 4) << done;

  // Undeclared, records take room as they come: past the node's, refused.
  ASSERT_EQ(call(batch({kBlocks[0]}))["action"], "append_batch_ready");
  record_chunk("ab-1", "1", 0, "abcde");
  EXPECT_EQ(node->used(), 6u);
  EXPECT_EQ(code_of(call(batch_finish())), "SERVICE_UNAVAILABLE");
}

TEST_F(AppendBatchTest, NonceRefusalDropsTheBatch) {
  start_append();
  // The client gets NONCE_INVALID as the error code and the relay's own code in relay_code. The
  // nonce is checked ahead of the appends, so the block stays empty.
  relay().script("/wallet/nonce/verify", ScriptedAnswer::error(403, "NONCE_EXPIRED", ""), 0);
  ASSERT_EQ(call(batch({kBlocks[0]}))["action"], "append_batch_ready");
  record_chunk("ab-1", "1", 0, "x");
  const json done = call(batch_finish());
  EXPECT_EQ(code_of(done), "NONCE_INVALID") << done;
  EXPECT_EQ(done["action"], "append_batch_finish");
  EXPECT_EQ(done["error"]["details"],
            json({{"reason", "nonce invalid"}, {"relay_code", "NONCE_EXPIRED"}, {"relay_error", ""}}));
  EXPECT_EQ(body_of(kBlocks[0]), "");
  EXPECT_EQ(code_of(call(batch_finish())), "BATCH_NOT_FOUND");
}

// A record's frame must start where its bytes end; anything else fails the
// batch, whose finish appends nothing and names the record and both offsets.
TEST_F(AppendBatchTest, RecordFrameOrdersEitherAppendWholeOrFailTheBatch) {
  start_append();
  // The two numbers that end a row are the offset the record had reached and the offset the bad
  // frame gave. In gap, "te" ends at 2 and the next frame says 3. Sending the same frame twice
  // also fails the batch; it is not taken as a resend.
  const test::FrameOrderCase cases[] = {
      {"in_order", {{0, "te"}, {2, "n"}}, "ten", 0, 0},
      {"gap", {{0, "te"}, {3, "n"}}, "", 2, 3},
      {"overlap", {{0, "ten"}, {1, "en"}}, "", 3, 1},
      {"repeat", {{0, "te"}, {0, "te"}}, "", 2, 0},
      {"first_not_at_zero", {{1, "en"}}, "", 0, 1},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char block_id[17];
    // Each case gets its own block, so earlier bytes cannot affect a later result: index 1 gives
    // 0000000000000041. The buffer holds 14 zeros, two hex digits and the closing null, 17 in all.
    std::snprintf(block_id, sizeof block_id, "00000000000000%02x", 0x40 + ++index);
    const std::string batch_id = std::string("order-") + c.name;
    const json ready = call(batch({block_id}, {{"records_count", 1}}, batch_id));
    ASSERT_EQ(ready["action"], "append_batch_ready") << ready;
    for (const auto& frame : c.frames) {
      EXPECT_TRUE(record_chunk(batch_id, "r", frame.offset, frame.bytes).empty());
    }
    const json done = call(batch_finish(batch_id));
    if (!c.stored.empty()) {
      EXPECT_EQ(done["action"], "append_batch_complete") << done;
      EXPECT_EQ(body_of(block_id), c.stored);
      continue;
    }
    test::expect_offset_refusal(done, c);
    EXPECT_EQ(done["error"]["details"]["record_id"], "r") << done;
    EXPECT_EQ(body_of(block_id), "");
  }
}

TEST_F(AppendBatchTest, RecordFrameWithoutAnOpenBatchIsBatchNotFound) {
  start_append();
  const auto replies = record_chunk("no-such-batch", "r", 0, "x");
  // There is no batch to keep the error for a finish, so this frame is answered on the spot.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(code_of(replies[0]), "BATCH_NOT_FOUND") << replies[0];
  EXPECT_EQ(replies[0]["batch_id"], "no-such-batch");
  EXPECT_FALSE(replies[0]["error"]["details"].value("reason", "").empty());
}

// Client ids used to reach standard error as sent, line breaks included.
TEST_F(AppendBatchTest, UnknownBatchLineEscapesTheClientsId) {
  start_append();
  test::StderrCapture capture;
  record_chunk("x\nappend_batch[y]: forged", "1", 0, "data");
  const std::string text = capture.wait_for("QELR chunk for unknown batch");
  // The line break comes out as the four characters \x0a, so the rest of the id stays on the same
  // line and cannot pass for a line of its own.
  EXPECT_NE(text.find("]: QELR chunk for unknown batch x\\x0aappend_batch[y]: forged\n"),
            std::string::npos)
      << text;
}

// A client can send stray frames as fast as it likes: their lines are
// capped, and a byte that is not UTF-8 reaches standard error escaped.
TEST_F(AppendBatchTest, StrayRecordFrameLinesAreCappedAndEscaped) {
  start_append();
  test::StderrCapture capture;
  for (int i = 0; i < 500; ++i) record_chunk("stray\xff", "1", 0, "x");
  const std::string text = capture.text();
  const std::string line = "]: QELR chunk for unknown batch stray\\xff\n";
  std::size_t lines = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
  // The lower bound matters as well: a cap that dropped each line would hide stray frames
  // altogether.
  EXPECT_GE(lines, 1u) << text;
  // The loop takes milliseconds: two seconds' worth of lines at most.
  EXPECT_LE(lines, 2 * AppendHandler::kStrayFrameLinesPerSecond) << text;
  EXPECT_EQ(text.find("stray\xff"), std::string::npos);
}

}  // namespace
}  // namespace qel::business
