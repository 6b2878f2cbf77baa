// Write batches through the handler, a real store and the relay double:
// binary chunks in memory and staged, inline base64, and how every refusal
// leaves no batch, file or budget behind.

#include "business/write_batch_handler.h"

#include <chrono>
#include <filesystem>

#include "tests/business/write_batch_fixture.h"
#include "tests/business/session_state_maps.h"

namespace qel::business::test {
namespace {

using nlohmann::json;
using qel::test::ScriptedAnswer;
namespace fs = std::filesystem;

// The ids must differ, because several tests check the body stored under one block while the other
// is refused or left empty.
constexpr const char* kBlockA = "0123456789abcdef";
constexpr const char* kBlockB = "fedcba9876543210";

// Entries are recorded as items finish, in any order.
json entry_for(const json& reply, const std::string& item_id) {
  // reply is const, so "results" must exist: the const operator[] of nlohmann::json does not
  // insert a missing key. Callers check the status first.
  for (const auto& entry : reply["results"]) {
    if (entry["item_id"] == item_id) return entry;
  }
  // A missing item gives null, so a comparison with an expected entry fails as a normal test
  // failure instead of crashing.
  return nullptr;
}

// Runs each test twice: with the parameter true chunks go to staging files, with false they are
// held in memory. Where a test does not ask GetParam(), both ways must behave the same.
class BinaryBatch : public WriteBatchFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WriteBatchFixture::SetUp();
    // Has to follow the base SetUp, which prepares config_, and precede start(), which builds the
    // handler from it. That is why each test calls start() itself.
    config_.storage.streaming_write_fast_path = GetParam();
  }
};

// Two items are filled by interleaved frames, so the expected offset is kept per item: x continues
// at 5 after y's frame. The finish then writes 10 and 3 bytes, and the batch has to give back its
// id, its files and its stream slot.
TEST_P(BinaryBatch, ChunksFillItemsAndFinishWritesEach) {
  start();
  const json ready = call(batch_request(
      "b1", "binary_chunks", {binary_entry("x", kBlockA, 10), binary_entry("y", kBlockB, 3)}));
  ASSERT_EQ(ready["action"], "write_batch_ready") << ready;
  EXPECT_EQ(ready["chunk_size"], 262144);
  EXPECT_EQ(ready["items"], json::parse(R"([{"item_id":"x","block_id":"0123456789abcdef","bytes":10},
      {"item_id":"y","block_id":"fedcba9876543210","bytes":3}])"));
  // The open batch keeps no pointer to the request's session (its replies
  // count as written as they are recorded, holding none).
  EXPECT_EQ(session_.session().use_count(), 1);
  // Opening alone creates the staging directory, before any chunk has arrived, and it is one per
  // batch, not one per item.
  EXPECT_EQ(staging_dirs().size(), GetParam() ? 1u : 0u);

  // chunk() returns the number of replies, so 0 means the frame was taken in silently; a refused
  // frame, as after the finish below, gives 1.
  EXPECT_EQ(chunk("b1", "x", 0, "hello"), 0u);
  EXPECT_EQ(chunk("b1", "y", 0, "abc"), 0u);
  EXPECT_EQ(chunk("b1", "x", 5, "world"), 0u);
  const json done = finish("b1");
  ASSERT_EQ(done["status"], "ok") << done;
  ASSERT_EQ(done["results"].size(), 2u);
  for (const auto& entry : done["results"]) EXPECT_EQ(entry["success"], true) << entry;
  EXPECT_EQ(stored_body(kBlockA), "helloworld");
  EXPECT_EQ(stored_body(kBlockB), "abc");
  EXPECT_TRUE(wait_staging_cleared());
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
  // The id is free again, and a finished batch is gone.
  EXPECT_EQ(finish("b1")["error"]["code"], "BATCH_NOT_FOUND");
  EXPECT_EQ(chunk("b1", "x", 10, "z"), 1u);
  EXPECT_EQ(last_reply()["error"]["code"], "BATCH_NOT_FOUND");
}

// An out-of-place frame for a known item gets no reply of its own; the fault is kept and reported
// by the finish. Only the frames naming an item outside the batch are answered at once.
TEST_P(BinaryBatch, IrregularFramesFailTheirItemAtTheFinish) {
  start();
  ASSERT_EQ(call(batch_request("b1", "binary_chunks",
                               {binary_entry("order", kBlockA, 4), binary_entry("long", kBlockB, 4),
                                binary_entry("twice", "00000000000000aa", 2)}))["action"],
            "write_batch_ready");
  EXPECT_EQ(chunk("b1", "order", 2, "cd"), 0u);  // offset ahead of what arrived
  // This frame is in order and its two bytes count, but the item stays failed: one frame out of
  // place cannot be made good by later ones.
  EXPECT_EQ(chunk("b1", "order", 0, "ab"), 0u);
  // All 8 bytes are counted although 4 were declared, so the item is caught by 8 != 4 and not by
  // its failed flag, which stays false in the report.
  EXPECT_EQ(chunk("b1", "long", 0, "abcdefgh"), 0u);  // past the declared size
  EXPECT_EQ(chunk("b1", "twice", 0, "ab"), 0u);
  // The repeat arrives at offset 0 when 2 is expected. The received count stays at 2, equal to the
  // declared size, so this item is refused by the failed flag alone; comparing sizes would miss
  // it.
  EXPECT_EQ(chunk("b1", "twice", 0, "ab"), 0u);
  // A frame for an item the batch does not have used to be dropped unheard
  // and the batch finished without it.
  EXPECT_EQ(chunk("b1", "unknown", 0, "ab"), 1u);
  EXPECT_EQ(last_reply()["error"]["code"], "INVALID_INPUT");
  EXPECT_EQ(last_reply()["request_id"], "unknown");
  EXPECT_EQ(last_reply()["batch_id"], "b1");
  // Also answered, yet "other" is absent from the report below: just the first unknown item is
  // kept for it.
  EXPECT_EQ(chunk("b1", "other", 0, "ab"), 1u);
  if (GetParam()) {
    // Only the declared bytes are kept.
    EXPECT_EQ(fs::file_size(staging_dirs().at(0) / "1.body"), 4u);
  }
  // The report lists the unknown item first, then the batch's items in the order of the request.
  // One bad item is enough to refuse the whole batch.
  const json done = finish("b1");
  EXPECT_EQ(done["error"]["code"], "INVALID_INPUT") << done;
  EXPECT_EQ(done["error_details"]["reason"], "bytes_mismatch");
  EXPECT_EQ(done["error_details"]["phase"], "assemble");
  EXPECT_EQ(done["error_details"]["items"], json::parse(R"([
      {"item_id":"unknown","failed":true,"reason":"QELW frame for an item the batch does not have"},
      {"item_id":"order","block_id":"0123456789abcdef","received_bytes":2,"expected_bytes":4,"failed":true},
      {"item_id":"long","block_id":"fedcba9876543210","received_bytes":8,"expected_bytes":4,"failed":false},
      {"item_id":"twice","block_id":"00000000000000aa","received_bytes":2,"expected_bytes":2,"failed":true}])"));
  // No waiting is needed here, unlike after a successful finish: the batch was refused while being
  // assembled, before the relay was asked or a store write could hold the files.
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_EQ(stored_body(kBlockA), "");
  EXPECT_TRUE(relay().requests().empty());
}

// A malformed frame naming the batch (answered by the frame dispatch) fails
// the item it named, or the batch when it named none of its items: the
// finish is refused and nothing is stored.
TEST_P(BinaryBatch, MalformedFrameFailsTheItemOrBatchItNamed) {
  struct Case {
    const char* item_id;
    json failed_entry;
  };
  const Case cases[] = {
      {"x", json::parse(R"({"item_id":"x","block_id":"0123456789abcdef","received_bytes":4,
                            "expected_bytes":4,"failed":true})")},
      {"", json::parse(R"({"item_id":"","failed":true,"reason":"truncated item_id"})")},
  };
  // One start() serves both cases: they reuse the id b1, which works because a refused finish also
  // closes the batch.
  start();
  for (const Case& c : cases) {
    ASSERT_EQ(call(batch_request("b1", "binary_chunks", {binary_entry("x", kBlockA, 4)}))["action"],
              "write_batch_ready");
    // The item is complete, 4 of 4 bytes, so the refusal at the finish can come from nothing but
    // the malformed frame reported next.
    EXPECT_EQ(chunk("b1", "x", 0, "abcd"), 0u);
    protocol::ChunkFrame head;
    head.kind = protocol::FrameKind::WriteChunk;
    head.batch_id = "b1";
    head.item_id = c.item_id;
    // Needs just the connection's state and the names in the frame's head. With item_id "x" the
    // item is marked failed and its entry has no reason; with "" no item matches, so the batch
    // itself is failed and the entry carries the text passed here.
    WriteBatchHandler::fail_refused_chunk(state_, head, "truncated item_id");
    const json done = finish("b1");
    EXPECT_EQ(done["error"]["code"], "INVALID_INPUT") << done;
    EXPECT_EQ(done["error_details"]["items"], json::array({c.failed_entry})) << c.item_id;
    EXPECT_EQ(stored_body(kBlockA), "");
  }
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndStaged, BinaryBatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Staged" : "InMemory"; });

class StagedBatch : public WriteBatchFixture {
 protected:
  void SetUp() override {
    WriteBatchFixture::SetUp();
    config_.storage.streaming_write_fast_path = true;
  }
};

// Removing the staging file before frame n (n = 0, 1, 2) fails the item at
// that frame; the finish never commits the zeros a re-created file would
// hold, and nothing is left.
TEST_F(StagedBatch, RemovedStagingFileFailsItsItemAtEveryFrame) {
  // Each round sends 6 bytes in three frames of 2. With cut = 1, "aa" is written, the file
  // vanishes and "bb" at offset 2 must fail: a file created anew there would hold zeros in its
  // first two bytes. With cut = 0 even the first frame fails, so frames do not create the file;
  // opening the batch does.
  start();
  const std::vector<std::string> frames = {"aa", "bb", "cc"};
  for (std::size_t cut = 0; cut < frames.size(); ++cut) {
    const std::string batch = "cut" + std::to_string(cut);
    ASSERT_EQ(call(batch_request(batch, "binary_chunks", {binary_entry("x", kBlockA, 6)}))["action"],
              "write_batch_ready");
    for (std::size_t n = 0; n < frames.size(); ++n) {
      // Files are named by the item's index, so the single item is 0.body. at(0) is this round's
      // directory because the previous round ended with none left.
      if (n == cut) fs::remove(staging_dirs().at(0) / "0.body");
      const std::size_t replies = chunk(batch, "x", 2 * n, frames[n]);
      // Replies are checked at the cut alone. Later frames are still sent, to show that they
      // cannot repair the item before the finish.
      if (n == cut) {
        ASSERT_EQ(replies, 1u);
        EXPECT_EQ(last_reply()["error"]["code"], "IO_ERROR");
        EXPECT_EQ(last_reply()["error"]["details"]["reason"], "staging write failed");
        EXPECT_EQ(last_reply()["block_id"], kBlockA);
        EXPECT_EQ(last_reply()["batch_id"], batch);
      }
    }
    const json done = finish(batch);
    EXPECT_EQ(done["error_details"]["reason"], "bytes_mismatch") << cut;
    EXPECT_EQ(done["error_details"]["items"][0]["failed"], true);
    EXPECT_TRUE(staging_dirs().empty());
    EXPECT_EQ(stored_body(kBlockA), "");
  }
}

TEST_F(StagedBatch, PruningAStaleBatchRemovesItsFilesAndGivesItsBudgetBack) {
  start();
  ASSERT_EQ(call(batch_request("b1", "binary_chunks", {binary_entry("x", kBlockA, 6)}))["action"],
            "write_batch_ready");
  // The declared 6 bytes are charged at the opening, although no chunk has been sent, so the
  // budget bounds what a batch may stage and not what has arrived so far.
  EXPECT_EQ(state_->budget->usage().staged_bytes, 6u);
  // An age limit of 0 and a clock moved one second ahead make the batch just opened stale without
  // the test having to sleep.
  state_->prune_stale(0, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
  EXPECT_EQ(state_->budget->usage().staged_bytes, 0u);
}

// Each row is one opening that must be refused as a whole with an exact code and reason. Rows
// share one connection, so anything a refusal left open or charged would show in the checks after
// it.
TEST_F(WriteBatchFixture, RefusedOpeningsStoreNothing) {
  config_.storage.streaming_write_fast_path = true;
  struct Case {
    const char* name;
    json request;
    std::string code;
    std::string reason;
  };
  json bad_signature = binary_entry("y", kBlockB, 1);
  // Padding with "=" is not accepted. The entry goes second in its batch, behind a valid one, so
  // the row also shows that the reason names the right index and that one bad entry refuses the
  // batch.
  bad_signature["signature"] = "abc=";
  json bad_profile = binary_entry("y", kBlockB, 1);
  bad_profile["crypto_profile"] = "rsa";
  json unsigned_kind = binary_entry("y", kBlockB, 1);
  // Replaces the "block_sig" set by binary_entry: the signature is well formed, but this kind does
  // not go with one.
  unsigned_kind["auth_kind"] = "nonce";
  const std::vector<Case> cases = {
      {"no batch id", {{"action", "write_batch"}, {"transfer", "binary_chunks"}}, "INVALID_INPUT",
       "batch_id is required"},
      {"unknown transfer", batch_request("b", "zip", json::array()), "INVALID_INPUT",
       "unknown transfer mode"},
      {"no requests", {{"batch_id", "b"}, {"transfer", "binary_chunks"}}, "INVALID_INPUT",
       "missing requests array"},
      {"signature form", batch_request("b", "binary_chunks", {binary_entry("x", kBlockA, 1), bad_signature}),
       "INVALID_INPUT", "requests[1].signature must be base64url ML-DSA-65 transport"},
      {"crypto profile", batch_request("b", "binary_chunks", {bad_profile}), "UNSUPPORTED_PROTOCOL",
       "requests[0].crypto_profile must be qel-pq-v1 for signed Protocol v3 requests"},
      {"unsigned kind", batch_request("b", "binary_chunks", {unsigned_kind}), "INVALID_INPUT",
       "requests[0].signature requires auth.kind block_sig or block_validate (or top-level "
       "auth_kind)"},
      {"too many items", batch_request("b", "binary_chunks",
                                       {binary_entry("1", kBlockA, 1), binary_entry("2", kBlockA, 1),
                                        binary_entry("3", kBlockA, 1)}),
       "BATCH_LIMIT_EXCEEDED", "too many items"},
      {"staged bytes over budget", batch_request("b", "binary_chunks", {binary_entry("x", kBlockA, 101)}),
       "BATCH_LIMIT_EXCEEDED", "staged bytes over the connection budget"},
  };
  // The last two rows pass these limits by one step, 3 items against 2 and 101 bytes against 100,
  // while the other rows stay within them, so each is refused for its own reason.
  SessionBudgetLimits limits;
  limits.max_batch_items = 2;
  limits.max_staged_bytes = 100;
  start(limits);
  for (const auto& c : cases) {
    const json reply = call(c.request);
    EXPECT_EQ(reply["error"]["code"], c.code) << c.name << " " << reply;
    EXPECT_EQ(reply["error"]["details"]["reason"], c.reason) << c.name;
    EXPECT_EQ(test::open_write_batches(*state_), 0u) << c.name;
    EXPECT_TRUE(staging_dirs().empty()) << c.name;
    // The three counters are summed, so one check covers streams, staged bytes and buffered bytes.
    const SessionBudgetUsage usage = state_->budget->usage();
    EXPECT_EQ(usage.open_streams + usage.staged_bytes + usage.buffered_bytes, 0u) << c.name;
  }
  // Not one of the openings reached the relay, so they are refused on their form and limits alone.
  EXPECT_TRUE(relay().requests().empty());
}

// The order of the calls matters. The 11 byte batch exceeds the 10 byte buffer and must not use up
// the single stream slot, or b1 could not open. b1 then stays open, and the later calls are judged
// against it.
TEST_F(WriteBatchFixture, OpenBatchesAndBufferedBytesCountPerConnection) {
  SessionBudgetLimits limits;
  limits.max_open_streams = 1;
  limits.max_buffered_bytes = 10;
  start(limits);
  EXPECT_EQ(call(batch_request("big", "binary_chunks", {binary_entry("x", kBlockA, 11)}))
                ["error"]["details"]["reason"],
            "buffered bytes over the connection budget");
  ASSERT_EQ(call(batch_request("b1", "binary_chunks", {binary_entry("x", kBlockA, 2)}))["action"],
            "write_batch_ready");
  // 2 + 2 bytes would fit the buffer of 10, so this refusal comes from the stream count.
  const json second = call(batch_request("b2", "binary_chunks", {binary_entry("x", kBlockA, 2)}));
  EXPECT_EQ(second["error"]["code"], "BATCH_LIMIT_EXCEEDED");
  EXPECT_EQ(second["error"]["details"]["reason"], "too many open streams");
  // Reusing the id of an open batch is a CONFLICT even with another transfer mode, and it is
  // reported ahead of the stream limit, which is also reached here.
  EXPECT_EQ(call(batch_request("b1", "json_b64", {json_entry("j", kBlockA, "x")}))["error"]["code"],
            "CONFLICT");
  // An inline batch takes a stream slot too, though it is over within one request. It has no ready
  // step, so its refusal comes as write_batch_complete.
  const json inline_batch = call(batch_request("j1", "json_b64", {json_entry("j", kBlockA, "x")}));
  EXPECT_EQ(inline_batch["error"]["code"], "BATCH_LIMIT_EXCEEDED") << inline_batch;
  EXPECT_EQ(inline_batch["action"], "write_batch_complete");
}

// Staging a third party asked for must leave the volume the room approved
// writes need: a batch that would stage into the reserve is kept in memory
// when the node's memory budget holds it, else refused at its opening, with
// nothing staged and nothing held.
TEST_F(WriteBatchFixture, StagingIntoTheVolumesReserveFallsBackToMemoryOrIsRefused) {
  config_.storage.streaming_write_fast_path = true;
  std::uint64_t volume_free = 100;
  // The probe keeps reporting 100 bytes free, and 45 must stay free. b1 leaves 100 - 50 = 50 and
  // is staged. b2 would leave 50 - 11 = 39 and b3 50 - 10 = 40, so neither may be staged. Bytes
  // already promised must be subtracted by the space itself, as the probe does not change.
  auto staging = std::make_shared<StagingSpace>(
      config_.storage.data_dir, 1000, 45,
      VolumeProbe{[&volume_free](const std::string&) { return volume_free; }});
  auto memory = std::make_shared<ClientBufferBudget>(10);
  start({}, NodeBudgets{memory, staging});
  ASSERT_EQ(call(batch_request("b1", "binary_chunks", {binary_entry("x", kBlockA, 50)}))["action"],
            "write_batch_ready");
  EXPECT_EQ(staging_dirs().size(), 1u);
  // 11 bytes miss the memory budget of 10 by one, so the fallback fails as well. The reason still
  // names the staging budget, and the counters below show that the attempt charged neither budget.
  const json refused = call(batch_request("b2", "binary_chunks", {binary_entry("y", kBlockB, 11)}));
  EXPECT_EQ(refused["error"]["code"], "SERVICE_UNAVAILABLE") << refused;
  EXPECT_EQ(refused["error"]["details"]["reason"], "staged bytes over the node's budget");
  EXPECT_EQ(test::open_write_batches(*state_), 1u);
  EXPECT_EQ(staging->used(), 50u);
  EXPECT_EQ(memory->used(), 0u);

  // Exactly 10 bytes fill the memory budget, so the bound is inclusive, and the batch opens
  // although staging is refused to it.
  ASSERT_EQ(call(batch_request("b3", "binary_chunks", {binary_entry("y", kBlockB, 10)}))["action"],
            "write_batch_ready");
  EXPECT_EQ(memory->used(), 10u);
  EXPECT_EQ(staging_dirs().size(), 1u);  // b3 is in memory
  EXPECT_EQ(chunk("b3", "y", 0, "0123456789"), 0u);
  const json done = finish("b3");
  ASSERT_EQ(done["results"].size(), 1u) << done;
  EXPECT_EQ(stored_body(kBlockB), "0123456789");
}

// One request to the relay covers both items and is answered per item. A refused item becomes a
// failed entry while the batch itself still ends "ok" and the other item is written.
TEST_F(WriteBatchFixture, ItemsTheBatchAnswerRefusesAreNotWritten) {
  config_.storage.relay_batch_validate = true;
  start();
  // The ids in the scripted answer must be the batch's item ids, since the verdicts on x and y are
  // told apart by them.
  relay().script("/batch/block/validate",
                 ScriptedAnswer::json(200, json::parse(R"({"ok":true,"items":[
                     {"id":"x","ok":true,"valid":true},{"id":"y","ok":false,"valid":false}]})")));
  ASSERT_EQ(call(batch_request("b1", "binary_chunks",
                               {binary_entry("x", kBlockA, 1), binary_entry("y", kBlockB, 1)}))["action"],
            "write_batch_ready");
  chunk("b1", "x", 0, "1");
  chunk("b1", "y", 0, "2");
  const json done = finish("b1");
  ASSERT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(entry_for(done, "x")["success"], true);
  EXPECT_EQ(entry_for(done, "y"), json::parse(R"({"item_id":"y","block_id":"fedcba9876543210",
      "success":false,"error":"RELAY_REJECTED",
      "error_details":{"reason":"relay_item_refused","retryable":false}})"));
  EXPECT_EQ(stored_body(kBlockA), "1");
  EXPECT_EQ(stored_body(kBlockB), "");
  // Two items but one validation call, which is what relay_batch_validate changes.
  EXPECT_EQ(relay().requests_to("/batch/block/validate").size(), 1u);
}

// Here the refusal is the relay's HTTP error on /block/validate, and it ends the batch with an
// error envelope. The test above differs: its relay call succeeds and just one item's verdict is
// negative.
TEST_F(WriteBatchFixture, RelayRefusalEndsTheBatchWithNothingWritten) {
  config_.storage.streaming_write_fast_path = true;
  start();
  relay().script("/block/validate", ScriptedAnswer::error(400, "SIGNATURE_INVALID", "bad"));
  ASSERT_EQ(call(batch_request("b1", "binary_chunks", {binary_entry("x", kBlockA, 1)}))["action"],
            "write_batch_ready");
  chunk("b1", "x", 0, "1");
  const json done = finish("b1");
  EXPECT_EQ(done["error"]["code"], "RELAY_REJECTED") << done;
  const json& details = done["error_details"];
  EXPECT_EQ(details["retryable"], false);
  EXPECT_EQ(details["retryable_reason"], "relay_rejected");
  EXPECT_EQ(details["relay_error"], "bad");
  EXPECT_EQ(details["relay_error_code"], "SIGNATURE_INVALID");
  EXPECT_EQ(details["relay_http_status"], 400);
  // In this error items is a count; in the bytes_mismatch error the same key holds a list of
  // entries.
  EXPECT_EQ(details["items"], 1);
  EXPECT_EQ(details["bytes"], 1);
  EXPECT_EQ(details["source"], "binary_chunks");
  // The staging directory may outlast the reply for a moment, until its last owner lets go, so the
  // test polls instead of checking once.
  EXPECT_TRUE(wait_staging_cleared());
  EXPECT_EQ(stored_body(kBlockA), "");
}

TEST_F(WriteBatchFixture, InlineBatchWritesItemsWithConflictsAndSizeLimitsAsEntries) {
  start();
  // An empty transfer makes batch_request leave the key out, so this also shows that a batch
  // without one is taken as inline base64.
  ASSERT_EQ(call(batch_request("seed", "", {json_entry("s", kBlockA, "first")}))["status"], "ok");
  json stale = json_entry("stale", kBlockA, "second");
  // The seed stored "first", 5 bytes, so expecting 1 is a conflict. The entry reports current_size
  // 5 so that the client can see the actual state, and the stored body stays as it was.
  stale["expected_size"] = 1;
  const json done = call(batch_request(
      "j1", "json_b64",
      {stale, json_entry("big", kBlockB, std::string(4097, 'x')),
       json_entry("ok", "00000000000000aa", "ok")}));
  ASSERT_EQ(done["status"], "ok") << done;
  ASSERT_EQ(done["results"].size(), 3u);
  EXPECT_EQ(entry_for(done, "stale")["error"], "CONFLICT");
  EXPECT_EQ(entry_for(done, "stale")["current_size"], 5);
  EXPECT_EQ(entry_for(done, "big")["error"], "BLOCK_TOO_LARGE");
  EXPECT_EQ(entry_for(done, "ok")["block_id"], "00000000000000aa");
  EXPECT_EQ(entry_for(done, "ok")["success"], true);
  EXPECT_EQ(stored_body(kBlockA), "first");
  const auto validations = relay().requests_to("/block/validate");
  // The stale and oversized items were validated as well, so the relay is asked before the store
  // finds the conflict or the excess size. Index 0 is the seed; the batch's own calls follow in
  // request order.
  ASSERT_EQ(validations.size(), 4u);  // seed + three accepted entries
  EXPECT_EQ(validations[1].json["id"], "stale");
}

// These faults lie in the request itself, so the whole batch is refused with one error envelope,
// unlike the conflict and size limit above, which become entries of an "ok" reply.
TEST_F(WriteBatchFixture, InlineRefusalsAreEnvelopes) {
  start();
  json no_nonce = json_entry("a", kBlockA, "x");
  no_nonce.erase("nonce_id");
  json plus = json_entry("b", kBlockB, "x");
  // "+" belongs to the standard base64 alphabet; base64url uses "-" in its place. The valid entry
  // ahead of this one must not be sent to the relay either.
  plus["signature"] = "a+b";
  struct Case {
    json entries;
    std::string code, reason;
  };
  const std::vector<Case> cases = {
      {json::array(), "INVALID_INPUT", "no valid requests"},
      {{no_nonce}, "INVALID_INPUT", "requests[0].nonce_id is required"},
      {{json_entry("a", kBlockA, "x"), plus}, "INVALID_INPUT",
       "requests[1].signature must be base64url ML-DSA-65 transport"},
      // Without an id its result could not be told from another's.
      {{json_entry("", kBlockA, "x")}, "INVALID_INPUT", "requests[0].request_id is empty"},
  };
  for (const auto& c : cases) {
    const json reply = call(batch_request("j", "json_b64", c.entries));
    EXPECT_EQ(reply["action"], "write_batch_complete");
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_EQ(reply["error_details"]["reason"], c.reason);
  }
  // An object under "requests" is treated like a missing array. With no transfer given, the
  // request takes the inline path and is answered in that form.
  EXPECT_EQ(call({{"batch_id", "j"}, {"requests", json::object()}})["error_details"]["reason"],
            "missing requests array");
  EXPECT_TRUE(relay().requests().empty());
}

}  // namespace
}  // namespace qel::business::test
