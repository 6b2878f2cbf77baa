// Write batches through the real node and the relay double, as a client
// sends them: binary chunk batches in memory and staged, inline base64
// batches, relay validation in one batch call or item by item, per-item
// results, and the strict quorum after a batch.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/batch_client.h"
#include "tests/e2e/replication_double.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

// Three distinct blocks of 16 hex digits. gtest builds a new fixture, and with it a new node_, for
// each test, so the tests share these ids and may expect a block they have not written to be
// absent.
constexpr const char* kBlockA = "0a0b0c0d0e0f1011";
constexpr const char* kBlockB = "1a1b1c1d1e1f2021";
constexpr const char* kBlockC = "2a2b2c2d2e2f3031";

// Body whose bytes depend on their position: * and % bind before +, so byte i is seed plus (i * 7)
// mod 251, cut to a char. The sequence repeats after 251 bytes, which does not divide the
// 262144-byte chunk size (the remainder is 100), so a chunk stored at the wrong offset changes the
// body. Bytes over 127 and zero bytes occur too: with seed 'a' (97), a residue of 159 gives 256,
// stored as 0.
std::string pattern(std::size_t size, char seed) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(seed + i * 7 % 251);
  return body;
}

class WriteBatchNode : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because the settings differ from test to test and
  // must be there before the node starts. The client connects afterwards, since the port is asked
  // of the started node.
  void start(std::map<std::string, std::string> settings = {}) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
  }

  NodeProcess node_{QEL_BIN_DIR};
  // Declared after node_, so it is destroyed first, while the node object still exists.
  BatchClient client_;
};

// The two settings are independent of each other: staged decides whether chunks go to staging
// files or stay in memory, relay_batch whether the relay gets one call for the batch or one per
// item. What the client sees must be the same in the four combinations.
struct Mode {
  bool staged;
  bool relay_batch;
};

class BinaryBatchModes : public WriteBatchNode, public ::testing::WithParamInterface<Mode> {};

TEST_P(BinaryBatchModes, ItemsArriveInChunksAndAreStoredWhole) {
  const Mode mode = GetParam();
  start({{"storage.streaming_write_fast_path", mode.staged ? "true" : "false"},
         {"storage.relay_batch_validate", mode.relay_batch ? "true" : "false"}});
  const std::string big = pattern(600000, 'a');
  const std::string small = "small body";
  const json ready = client_.call(write_batch(
      "bin-1", "binary_chunks", {binary_entry("big", kBlockA, big.size()),
                                 binary_entry("small", kBlockB, small.size())}));
  ASSERT_EQ(ready["action"], "write_batch_ready") << ready;
  EXPECT_EQ(ready["chunk_magic"], "QELW");
  // Counted before a chunk is sent: a staged batch has its staging as soon as it is announced
  // ready, and an in-memory batch never shows one here.
  EXPECT_EQ(staging_batches(node_.data_dir()), mode.staged ? 1u : 0u);
  // Frames of the two items interleave.
  client_.chunk("bin-1", "big", 0, big.substr(0, 262144));
  client_.send_body("bin-1", "small", small);
  client_.chunk("bin-1", "big", 262144, big.substr(262144, 262144));
  // The rest of the body: 600000 - 524288 = 75712 bytes, shorter than the two chunks of 262144
  // before it.
  client_.chunk("bin-1", "big", 524288, big.substr(524288));
  const json done = client_.call(finish_batch("bin-1"));
  ASSERT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(done["atomicity"], "per_block");
  ASSERT_EQ(done["results"].size(), 2u);
  const json entry = result_for(done, "big");
  EXPECT_EQ(entry["success"], true);
  EXPECT_EQ(entry["bytes"], big.size());
  // The expected hash is computed here from the bytes that were sent, so a node that stored and
  // hashed a damaged body would not agree with it.
  EXPECT_EQ(entry["head_hash"], openssl_sha3(node_.path("scratch"), "", big));
  EXPECT_EQ(client_.read_block(kBlockA), big);
  EXPECT_EQ(client_.read_block(kBlockB), small);
  // Polled, because the staging may go shortly after the reply. In the in-memory modes the count
  // is 0 from the start.
  EXPECT_TRUE(eventually([&] { return staging_batches(node_.data_dir()) == 0; }));

  // One batch call, or one call per item when batch validation is off.
  EXPECT_EQ(relay_bodies(node_, "/batch/block/validate").size(), mode.relay_batch ? 1u : 0u);
  // The requests come in the order of the batch's entries, not in the order the bodies were
  // completed: small is sent before the last chunk of big, yet big is validated first.
  const auto singles = relay_bodies(node_, "/block/validate");
  if (!mode.relay_batch) {
    ASSERT_EQ(singles.size(), 2u);
    EXPECT_EQ(singles[0]["id"], "big");
    EXPECT_EQ(singles[0]["protocol"], "v3");
    EXPECT_EQ(singles[1]["block_id"], kBlockB);
  } else {
    EXPECT_EQ(relay_bodies(node_, "/batch/block/validate")[0]["items"].size(), 2u);
  }
}

// The lambda turns the flags into the test's name, so Mode{true, false} ends in
// "StagedItemByItem". gtest needs these names to be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(StagingAndRelayModes, BinaryBatchModes,
                         ::testing::Values(Mode{false, false}, Mode{false, true},
                                           Mode{true, false}, Mode{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.staged ? "Staged" : "InMemory") +
                                  (info.param.relay_batch ? "BatchValidate" : "ItemByItem");
                         });

class InlineBatchModes : public WriteBatchNode, public ::testing::WithParamInterface<bool> {};

// One batch with three outcomes. The block limit is 64 bytes and "large" has 65; "stale" expects a
// size of 3 where the seeded "first" has 5; "based" gives its base as the string "null" for a
// block that nothing has written, and is accepted. The batch itself still answers "ok", so a
// caller has to look at each result.
TEST_P(InlineBatchModes, PerItemResultsWithConflictsAndSizeLimits) {
  start({{"storage.max_block_bytes", "64"},
         {"storage.relay_batch_validate", GetParam() ? "true" : "false"}});
  const json seeded = client_.call(write_batch("seed", "json_b64", {json_entry("s", kBlockA, "first")}));
  ASSERT_EQ(seeded["status"], "ok") << seeded;
  json stale = json_entry("stale", kBlockA, "second");
  stale["expected_size"] = 3;
  json based = json_entry("based", kBlockC, "third");
  based["base_head_hash"] = "null";
  const json done = client_.call(write_batch(
      "inline-1", "json_b64",
      {stale, json_entry("large", kBlockB, std::string(65, 'x')), based}));
  ASSERT_EQ(done["status"], "ok") << done;
  ASSERT_EQ(done["results"].size(), 3u);
  EXPECT_EQ(result_for(done, "stale")["error"], "CONFLICT");
  EXPECT_EQ(result_for(done, "stale")["current_size"], 5);
  // The conflict reports the hash that the seeding write returned, so the client learns which
  // version it would have replaced.
  EXPECT_EQ(result_for(done, "stale")["current_head_hash"],
            result_for(seeded, "s")["head_hash"]);
  EXPECT_EQ(result_for(done, "large")["error"], "BLOCK_TOO_LARGE");
  EXPECT_EQ(result_for(done, "based")["success"], true);
  EXPECT_EQ(client_.read_block(kBlockA), "first");
  EXPECT_EQ(client_.read_block(kBlockB), "!BLOCK_NOT_FOUND");
  EXPECT_EQ(client_.read_block(kBlockC), "third");
  // Two batch calls, one for "seed" and one for "inline-1": the items that fail do not stop the
  // rest of their batch from being validated.
  EXPECT_EQ(relay_bodies(node_, "/batch/block/validate").size(), GetParam() ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(RelayModes, InlineBatchModes, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "BatchValidate" : "ItemByItem";
                         });

// A batch answer that refuses one item keeps that item out of the store.
TEST_F(WriteBatchNode, ItemRefusedInTheRelayBatchAnswerIsNotWritten) {
  start({{"storage.relay_batch_validate", "true"}});
  // The answer says ok and valid at its top level and refuses "bad" in the items list alone. A
  // node that read just the top level would store both bodies.
  ASSERT_TRUE(node_.relay().script(
      "/batch/block/validate",
      ScriptedAnswer::json(200, json::parse(R"({"ok":true,"valid":true,"items":[
          {"id":"good","ok":true,"valid":true},{"id":"bad","ok":false,"valid":false}]})"))));
  ASSERT_EQ(client_.call(write_batch("refuse", "binary_chunks",
                                     {binary_entry("good", kBlockA, 4),
                                      binary_entry("bad", kBlockB, 4)}))["action"],
            "write_batch_ready");
  client_.chunk("refuse", "good", 0, "good");
  // Both items get their full 4 bytes, so the refusal cannot come from a size mismatch.
  client_.chunk("refuse", "bad", 0, "evil");
  const json done = client_.call(finish_batch("refuse"));
  ASSERT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(result_for(done, "good")["success"], true);
  EXPECT_EQ(result_for(done, "bad")["success"], false);
  EXPECT_EQ(result_for(done, "bad")["error"], "RELAY_REJECTED");
  EXPECT_EQ(client_.read_block(kBlockA), "good");
  EXPECT_EQ(client_.read_block(kBlockB), "!BLOCK_NOT_FOUND");
}

// Billing merged into a relay item cannot rename the item.
TEST_F(WriteBatchNode, BillingCannotReplaceTheRelayItemId) {
  start();
  json entry = json_entry("mine", kBlockA, "billed");
  // Besides real billing fields the object carries "id" and "block_id", the same keys the relay
  // item uses for itself.
  entry["billing"] = {{"wallet_id", std::string(32, 'W')},
                      {"server_wallet_id", std::string(32, 'S')},
                      {"relay_wallet_id", std::string(32, 'R')},
                      {"billing_nonce_id", "wallet-nonce"},
                      {"id", "someone-else"},
                      {"block_id", kBlockB}};
  const json done = client_.call(write_batch("billed", "json_b64", {entry}));
  ASSERT_EQ(done["status"], "ok") << done;
  const auto validations = relay_bodies(node_, "/block/validate");
  ASSERT_EQ(validations.size(), 1u);
  EXPECT_EQ(validations[0]["id"], "mine");
  EXPECT_EQ(validations[0]["block_id"], kBlockA);
  // Shows that the billing was merged at all; without this the two checks above would also pass if
  // the node had dropped it.
  EXPECT_EQ(validations[0]["billing_nonce_id"], "wallet-nonce");
}

// "retryable" says whether the relay decided anything: an answer that could
// not be read (a proxy's page, a 200 that is not JSON) is retried like a 5xx.
TEST_F(WriteBatchNode, RelayRefusalEndsTheBatchAndRemovesItsStaging) {
  start({{"storage.streaming_write_fast_path", "true"}});
  // One scripted relay answer and what the client must be told about it. The HTTP status is not
  // repeated here, as the loop reads it from the answer.
  struct Case {
    ScriptedAnswer answer;
    std::string relay_code;
    bool retryable;
  };
  ScriptedAnswer html_502;
  html_502.status = 502;
  html_502.body = "<html><body>502 Bad Gateway</body></html>";
  html_502.content_type = "text/html";
  // The status is left at the default of ScriptedAnswer. The body is what makes this answer
  // unreadable, so it is retryable despite the status.
  ScriptedAnswer text_200;
  text_200.body = "ok";
  text_200.content_type = "text/plain";
  const std::vector<Case> cases = {
      {ScriptedAnswer::error(503, "UNAVAILABLE", "try later"), "UNAVAILABLE", true},
      {html_502, "INVALID_RESPONSE", true},
      {text_200, "INVALID_RESPONSE", true},
      {ScriptedAnswer::error(400, "SIGNATURE_INVALID", "bad"), "SIGNATURE_INVALID", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(node_.relay().script("/block/validate", c.answer));
    // The status is part of the name because two cases share INVALID_RESPONSE; the HTML one
    // becomes "down-INVALID_RESPONSE502".
    const std::string batch = "down-" + c.relay_code + std::to_string(c.answer.status);
    ASSERT_EQ(client_.call(write_batch(batch, "binary_chunks", {binary_entry("x", kBlockA, 3)}))
                  ["action"],
              "write_batch_ready");
    client_.chunk(batch, "x", 0, "abc");
    const json done = client_.call(finish_batch(batch));
    // The outer code is RELAY_REJECTED for a passing 503 as well as for a bad signature. A client
    // that decides on a retry must read "retryable" in the details.
    EXPECT_EQ(done["error"]["code"], "RELAY_REJECTED") << done;
    const json& details = done["error_details"];
    EXPECT_EQ(details["relay_error_code"], c.relay_code) << done;
    EXPECT_EQ(details["retryable"], c.retryable) << done;
    EXPECT_EQ(details["retryable_reason"],
              c.retryable ? "relay_network_or_server_error" : "relay_rejected");
    EXPECT_EQ(details["relay_http_status"], c.answer.status);
    // Not polled, unlike after a successful commit: when the refusal has arrived, the staging must
    // already be gone.
    EXPECT_EQ(staging_batches(node_.data_dir()), 0u);
    EXPECT_EQ(client_.read_block(kBlockA), "!BLOCK_NOT_FOUND");
  }
}

// A staging file removed between two frames fails its item: the node does
// not create it again and commit a hole of zeros.
TEST_F(WriteBatchNode, StagingFileRemovedMidBatchFailsItsItem) {
  start({{"storage.streaming_write_fast_path", "true"}});
  ASSERT_EQ(client_.call(write_batch("hole", "binary_chunks", {binary_entry("x", kBlockA, 8)}))
                ["action"],
            "write_batch_ready");
  client_.chunk("hole", "x", 0, "abcd");
  const auto files = staged_files(node_.data_dir());
  ASSERT_EQ(files.size(), 1u);
  // Removed behind the node's back. If the next write created the file anew, "efgh" at offset 4
  // would leave four zero bytes before it and a file of 8 bytes, the declared size, so a check of
  // the length alone would notice nothing.
  std::filesystem::remove(files[0]);
  client_.chunk("hole", "x", 4, "efgh");
  // Chunks that are accepted get no reply, so this message is the error for the second one. It is
  // read before the finish request is sent.
  const json refused = client_.next();
  EXPECT_EQ(refused["error"]["code"], "IO_ERROR") << refused;
  EXPECT_EQ(refused["error"]["details"]["reason"], "staging write failed");
  const json done = client_.call(finish_batch("hole"));
  // The failed write stays with the item: finish refuses the batch instead of committing what is
  // left of it.
  EXPECT_EQ(done["error_details"]["reason"], "bytes_mismatch") << done;
  EXPECT_EQ(done["error_details"]["items"][0]["failed"], true);
  EXPECT_EQ(client_.read_block(kBlockA), "!BLOCK_NOT_FOUND");
  EXPECT_EQ(staging_batches(node_.data_dir()), 0u);
}

// An open batch dies with its connection, and its staging with it.
TEST_F(WriteBatchNode, ClosingTheConnectionRemovesAnOpenBatchsStaging) {
  start({{"storage.streaming_write_fast_path", "true"}});
  {
    // A second connection, so that client_ stays open to ask for the block after this one has
    // closed.
    BatchClient other;
    ASSERT_EQ(other.connect(node_.ws_port()), "");
    ASSERT_EQ(other.call(write_batch("gone", "binary_chunks", {binary_entry("x", kBlockA, 8)}))
                  ["action"],
              "write_batch_ready");
    other.chunk("gone", "x", 0, "half");
    // The ping follows the chunk on the same connection, so by the time of the pong the node has
    // received both. The staging counted next belongs to a batch with 4 of its 8 bytes.
    EXPECT_EQ(other.call({{"action", "ping"}})["action"], "pong");
    EXPECT_EQ(staging_batches(node_.data_dir()), 1u);
    other.close();
  }
  // Polled, because the node notices the closed connection in its own time.
  EXPECT_TRUE(eventually([&] { return staging_batches(node_.data_dir()) == 0; }));
  EXPECT_EQ(client_.read_block(kBlockA), "!BLOCK_NOT_FOUND");
}

TEST_F(WriteBatchNode, ChunksForUnknownBatchesAndBudgetLimits) {
  // Two items per batch and one open batch per connection, so that three items, or a second batch,
  // are already too many.
  start({{"limits.max_batch_items", "2"}, {"limits.max_open_streams_per_connection", "1"}});
  client_.chunk("nobody", "x", 0, "abc");
  const json missing = client_.next();
  EXPECT_EQ(missing["error"]["code"], "BATCH_NOT_FOUND");
  // No request was made that this could answer, so the error carries the batch id from the frame.
  EXPECT_EQ(missing["batch_id"], "nobody");
  EXPECT_EQ(client_.call(write_batch("many", "binary_chunks",
                                     {binary_entry("1", kBlockA, 1), binary_entry("2", kBlockA, 1),
                                      binary_entry("3", kBlockA, 1)}))["error"]["code"],
            "BATCH_LIMIT_EXCEEDED");
  // Also shows that the refused batch "many" took up no place: with a limit of one open batch,
  // this one could not open otherwise.
  ASSERT_EQ(client_.call(write_batch("one", "binary_chunks", {binary_entry("1", kBlockA, 1)}))
                ["action"],
            "write_batch_ready");
  EXPECT_EQ(client_.call(write_batch("two", "binary_chunks", {binary_entry("1", kBlockB, 1)}))
                ["error"]["code"],
            "BATCH_LIMIT_EXCEEDED");
  // A batch id that is already open is a CONFLICT even though the connection is at its limit too,
  // so the id decides before the limit does.
  EXPECT_EQ(client_.call(write_batch("one", "binary_chunks", json::array()))["error"]["code"],
            "CONFLICT");
  client_.chunk("one", "1", 0, "z");
  EXPECT_EQ(client_.call(finish_batch("one"))["status"], "ok");
  // Finishing "one" freed its place. The id "two" is usable although it was refused before, and a
  // batch without items may be opened.
  EXPECT_EQ(client_.call(write_batch("two", "binary_chunks", json::array()))["action"],
            "write_batch_ready");
}

// A frame for an item the batch does not have used to be dropped unheard,
// and the batch finished without it; a malformed frame naming an item left
// the item to be stored without the frame's bytes.
TEST_F(WriteBatchNode, FramesTheBatchCannotPlaceAreAnsweredAndFailIt) {
  start();
  ASSERT_EQ(client_.call(write_batch("stray", "binary_chunks", {binary_entry("x", kBlockA, 3)}))
                ["action"],
            "write_batch_ready");
  // Item x is complete here, so the failure at finish can come from the stray frame alone, and it
  // takes x down with it.
  client_.chunk("stray", "x", 0, "abc");
  client_.chunk("stray", "nobody", 0, "abc");
  const json unknown = client_.next();
  EXPECT_EQ(unknown["error"]["code"], "INVALID_INPUT") << unknown;
  EXPECT_EQ(unknown["batch_id"], "stray");
  // The item id from the frame comes back as request_id, which lets a client tell which of its
  // frames was refused.
  EXPECT_EQ(unknown["request_id"], "nobody");
  const json done = client_.call(finish_batch("stray"));
  EXPECT_EQ(done["status"], "error") << done;
  EXPECT_EQ(done["error_details"]["items"][0]["item_id"], "nobody") << done;
  EXPECT_EQ(client_.read_block(kBlockA), "!BLOCK_NOT_FOUND");

  ASSERT_EQ(client_.call(write_batch("cut", "binary_chunks", {binary_entry("x", kBlockA, 3)}))
                ["action"],
            "write_batch_ready");
  client_.chunk("cut", "x", 0, "ab");
  // Offset 2, data_len 1, but two bytes of data.
  const std::string frame =
      FrameBuilder{}.text("QELW").field("cut").field("x").be(2, 8).be(1, 4).text("cd").str();
  // Built by hand because chunk() takes no separate length. A node that believed the length and
  // took one byte would have 2 + 1 = 3 bytes for x, exactly the declared size, and would store a
  // body that lost a byte.
  client_.send_frame(frame);
  const json refused = client_.next();
  EXPECT_EQ(refused["action"], "binary") << refused;
  EXPECT_EQ(refused["batch_id"], "cut");
  EXPECT_EQ(refused["request_id"], "x");
  // The refusal has to mark x as failed, not just report the frame.
  const json failed = client_.call(finish_batch("cut"));
  EXPECT_EQ(failed["status"], "error") << failed;
  EXPECT_EQ(failed["error_details"]["items"][0]["failed"], true) << failed;
  EXPECT_EQ(client_.read_block(kBlockA), "!BLOCK_NOT_FOUND");
}

class StrictQuorumBatch : public WriteBatchNode {
 protected:
  // The quorum is passed as text because each test needs its own timeout. The peer exists in the
  // settings alone: no test here starts it, so acknowledgements come from a QuorumAcknowledger or
  // not at all.
  void start_strict(const std::string& quorum) {
    start({{"storage_sync.enabled", "true"},
           {"storage_sync.peers", R"([{node_id: "peer-1", role: "active"}])"},
           {"storage_sync.quorum", quorum}});
  }
};

TEST_F(StrictQuorumBatch, EachItemWaitsForItsAcknowledgement) {
  start_strict("{strict_enabled: true, write_timeout_ms: 20000}");
  json done;
  {
    // Must be running before the call, since the reply waits for the acknowledgements, and ends
    // with the block once the reply is in. The 20 second timeout leaves it ample time for both
    // items.
    QuorumAcknowledger acknowledger(node_.data_dir(),
                                    R"({"applied_acks":2,"status":"applied_quorum"})");
    done = client_.call(write_batch("strict", "json_b64",
                                    {json_entry("a", kBlockA, "one"), json_entry("b", kBlockB, "two")}));
  }
  ASSERT_EQ(done["status"], "ok") << done;
  for (const char* item : {"a", "b"}) {
    const json entry = result_for(done, item);
    EXPECT_EQ(entry["success"], true) << entry;
    EXPECT_EQ(entry["replication"]["policy"], "strict_quorum") << entry;
    // The count is the one from the acknowledger's answer above, passed through to the client.
    EXPECT_EQ(entry["replication"]["applied_acks"], 2) << entry;
  }
}

TEST_F(StrictQuorumBatch, MissingAcknowledgementFailsTheItemButKeepsTheWrite) {
  // Nothing acknowledges in this test, so the wait runs out after 200 ms.
  start_strict("{strict_enabled: true, write_timeout_ms: 200}");
  const json done = client_.call(write_batch("strict", "json_b64", {json_entry("a", kBlockA, "one")}));
  ASSERT_EQ(done["status"], "ok") << done;
  const json entry = result_for(done, "a");
  EXPECT_EQ(entry["success"], false);
  EXPECT_EQ(entry["error"], "QUORUM_NOT_REACHED");
  EXPECT_EQ(entry["error_details"]["required_acks"], 2);
  // The item has a commit id although it failed: the write was committed locally before the wait
  // and is not taken back. A client must not read success false with QUORUM_NOT_REACHED as
  // "nothing was written".
  EXPECT_TRUE(entry.contains("commit_id"));
  EXPECT_EQ(client_.read_block(kBlockA), "one");
}

}  // namespace
}  // namespace qel::test
