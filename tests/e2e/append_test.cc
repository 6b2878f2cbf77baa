// Append streams and append batches through the real node and the relay
// double, as a client sends them: JSON requests and binary chunk frames.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "tests/e2e/append_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/e2e/replication_double.h"
#include "tests/support/frame_builder.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

constexpr const char* kBlock = "a1b2c3d4e5f60718";
constexpr const char* kMetaBlock = "fffc0000000000a1";
// The streaming test expects this exact text in the relay's /block/validate body, so the node must
// pass a client's signature on unchanged.
const std::string kSignature = "bWwtZHNhLTY1LXNpZw-_";

// `extra` is merged over the defaults key by key: a new key such as "bytes" is added, and a key
// already present would be replaced. The nonce stays in the request even when a signature is
// added, and "batch-1" has to match the id in finish(), because a finish naming another batch is
// refused.
json entries(const std::string& block_id, json extra = json::object()) {
  json r = {{"action", "append_entries"}, {"protocol", "v3"},  {"block_id", block_id},
            {"batch_id", "batch-1"},      {"nonce_id", "wallet-nonce"}};
  r.update(extra);
  return r;
}

// Closes the stream that entries() opened on the same block. A test that wants a mismatch changes
// "batch_id" in the returned object.
json finish(const std::string& block_id) {
  return {{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", block_id},
          {"batch_id", "batch-1"}};
}

// records_count is taken from the number of blocks, so a caller has to send as many distinct
// records as it names blocks. A record may still span several frames: three blocks take three
// records, even if those arrive in four frames.
json batch(const std::vector<std::string>& block_ids, const std::string& batch_id) {
  json blocks = json::array();
  for (const auto& id : block_ids) blocks.push_back({{"block_id", id}});
  return {{"action", "append_batch"}, {"protocol", "v3"},      {"batch_id", batch_id},
          {"nonce_id", "wallet-nonce"}, {"blocks", blocks},    {"records_count", block_ids.size()}};
}

json batch_finish(const std::string& batch_id) {
  return {{"action", "append_batch_finish"}, {"protocol", "v3"}, {"batch_id", batch_id}};
}

// The entry is 3410 bytes long, the size the meta chain test declares in "bytes". Both
// replacements overwrite as many bytes as they insert, so the length stays 3410; changing it means
// changing the declared size and the expected 4410 too.
std::string meta_chain_link_entry() {
  std::string entry(3410, '\x11');
  // The explicit length 6 is needed because the literal contains zero bytes. Without it the string
  // would end at the first one and hold a single byte.
  const std::string head("\x85\x00\x00\x00\x00\x4a", 6);
  entry.replace(0, head.size(), head);
  entry.replace(98, 3, "\x01\x0c\xed");
  return entry;
}

// Gives "" for a success and also for the null that read() returns when the connection fails, so
// comparing with an expected code fails the test instead of throwing on a missing key.
std::string code_of(const json& reply) {
  return reply.is_object() && reply.contains("error") ? reply["error"].value("code", "") : "";
}

// GoogleTest builds a new fixture for each test, so each test has its own node process and one
// connection to it. Replies are matched to requests only by their order on that connection, so a
// test has to read each reply it causes before it relies on the next one.
class AppendEndToEnd : public ::testing::Test {
 protected:
  // Must run before client_ is used. Being void lets it hold ASSERT macros, and a failed one
  // returns from this helper only, not from the calling test.
  void start(std::map<std::string, std::string> settings = {}) {
    ASSERT_EQ(node_.start({.settings = std::move(settings)}), "");
    ASSERT_EQ(client_.connect(node_.ws_port()), "");
  }

  // The block's bytes as an unsigned read returns them.
  std::string body_of(const std::string& block_id) {
    // This read shares the connection with the requests under test, so a reply left unread would
    // be taken for the read's own. The batch test relies on that to show that no second completion
    // was sent.
    const json read = client_.call({{"action", "read"}, {"protocol", "v3"},
                                    {"block_id", block_id}, {"nonce_id", "read-nonce"}});
    // An error comes back as its code in angle brackets, for example "<BLOCK_NOT_FOUND>", so a
    // missing block cannot be confused with an empty one, which gives "".
    if (read.value("status", "") != "ok") return "<" + code_of(read) + ">";
    const auto bytes = protocol::base64_decode(read.value("data_b64", "")).bytes;
    return std::string(bytes.begin(), bytes.end());
  }

  std::vector<json> relay_bodies(const std::string& path) {
    // The qualified name is required: inside the class, the plain name finds this one-argument
    // member and hides the free function.
    return qel::test::relay_bodies(node_, path);
  }

  // Declared before client_ because members are destroyed in reverse order: the client goes first,
  // while the node object still exists.
  NodeProcess node_{QEL_BIN_DIR};
  AppendClient client_;
};

TEST_F(AppendEndToEnd, StreamsInOneAndSeveralChunksByNonceAndBySignature) {
  start();
  const json ready = client_.call(entries(kBlock, {{"bytes", 5}}));
  ASSERT_EQ(ready["action"], "append_ready") << ready;
  EXPECT_EQ(ready["chunk_magic"], "QELA");
  client_.send_append_chunk(kBlock, 0, "hello");
  const json first = client_.call(finish(kBlock));
  ASSERT_EQ(first["action"], "append_complete") << first;
  EXPECT_EQ(first["new_size"], 5);

  // The second stream opens where the first ended, so append_offset is 5.
  ASSERT_EQ(client_.call(entries(kBlock, {{"signature", kSignature},
                                          {"auth", {{"kind", "block_sig"}}}}))["append_offset"],
            5);
  client_.send_append_chunk(kBlock, 0, " wor");
  // Chunk offsets count from the start of the stream, not of the block. " wor" fills 0 to 3, so
  // "ld" goes at 4, although the block already holds 5 bytes. The stream carries 4 + 2 = 6 bytes
  // and the block grows to 5 + 6 = 11.
  client_.send_append_chunk(kBlock, 4, "ld");
  const json second = client_.call(finish(kBlock));
  ASSERT_EQ(second["action"], "append_complete") << second;
  EXPECT_EQ(second["append_offset"], 5);
  EXPECT_EQ(second["bytes"], 6);
  EXPECT_EQ(second["new_size"], 11);
  EXPECT_EQ(body_of(kBlock), "hello world");

  // front() is the first append's check, and its total_bytes of 5 is the size declared when that
  // stream was opened.
  EXPECT_EQ(relay_bodies("/wallet/nonce/verify").front(),
            json::parse(R"({"nonce_id":"wallet-nonce","scope":"append",
                "block_ids":["a1b2c3d4e5f60718"],"blocks_count":1,"total_bytes":5})"));
  const auto validations = relay_bodies("/block/validate");
  // Exactly one validation for two appends: the one opened by nonce made none, and the signed one
  // was validated although its request also carried a nonce.
  ASSERT_EQ(validations.size(), 1u);
  EXPECT_EQ(validations[0]["auth_kind"], "block_sig");
  EXPECT_EQ(validations[0]["auth"], json({{"kind", "block_validate"}}));
  EXPECT_EQ(validations[0]["signature"], kSignature);
}

TEST_F(AppendEndToEnd, MetaChainLinkUsesTheReserveThenSealsItsBlock) {
  // The limit is chosen so that the link does not fit normally: 1000 stored bytes plus 3410 make
  // 4410, which is over 4000. A smaller first append or a higher limit could let the link in
  // without the rollover flag, and the NO_SPACE check would fail.
  start({{"storage.max_block_bytes", "4000"}});
  ASSERT_EQ(client_.call(entries(kMetaBlock))["action"], "append_ready");
  client_.send_append_chunk(kMetaBlock, 0, std::string(1000, 'm'));
  ASSERT_EQ(client_.call(finish(kMetaBlock))["new_size"], 1000);

  const json link = {{"meta_chain_link", true}, {"expected_size", 1000}, {"bytes", 3410}};
  EXPECT_EQ(code_of(client_.call(entries(kMetaBlock, link))), "NO_SPACE");
  json rollover = link;
  rollover["legacy_meta_rollover"] = true;
  ASSERT_EQ(client_.call(entries(kMetaBlock, rollover))["action"], "append_ready");
  const std::string entry = meta_chain_link_entry();
  // The link goes in two frames, 2000 bytes and then the remaining 1410, so the reserve is tested
  // with a stream that needs more than one chunk.
  client_.send_append_chunk(kMetaBlock, 0, entry.substr(0, 2000));
  client_.send_append_chunk(kMetaBlock, 2000, entry.substr(2000));
  const json sealed = client_.call(finish(kMetaBlock));
  ASSERT_EQ(sealed["action"], "append_complete") << sealed;
  EXPECT_EQ(sealed["new_size"], 4410);

  // expected_size is brought up to the block's real size, so the refusal comes from the seal and
  // not from an outdated size. The plain append after it shows that the seal holds for ordinary
  // appends too.
  rollover["expected_size"] = 4410;
  EXPECT_EQ(code_of(client_.call(entries(kMetaBlock, rollover))), "META_CHAIN_PARENT_SEALED");
  EXPECT_EQ(code_of(client_.call(entries(kMetaBlock))), "META_CHAIN_PARENT_SEALED");
}

TEST_F(AppendEndToEnd, BatchAcrossBlocksAppliesRecordsInRecordOrderWithOneCompletion) {
  start();
  const std::vector<std::string> blocks = {"00000000000000b1", "00000000000000b2",
                                           "00000000000000b3"};
  // Frames may come before the ready reply.
  client_.send(batch(blocks, "multi"));
  // The record that sorts last is sent first, so applying records in order of arrival would put
  // "third" into the first block.
  client_.send_record_chunk("multi", "b", 0, "third");
  const json ready = client_.read();
  ASSERT_EQ(ready["action"], "append_batch_ready") << ready;
  EXPECT_EQ(ready["blocks_state"].size(), 3u);
  // Ids made of digits are ordered by value and come before the others: "9", "10", "b". Plain text
  // order would put "10" first and swap the first two blocks. The records in that order then go to
  // the blocks in the order the request lists them.
  client_.send_record_chunk("multi", "10", 0, "sec");
  client_.send_record_chunk("multi", "9", 0, "first");
  // Continues record "10" at offset 3, after "sec", with a frame of another record in between:
  // offsets are kept per record, not per batch.
  client_.send_record_chunk("multi", "10", 3, "ond");
  const json done = client_.call(batch_finish("multi"));
  ASSERT_EQ(done["action"], "append_batch_complete") << done;
  EXPECT_EQ(done["committed_block_ids"], json(blocks));
  EXPECT_EQ(done["bytes_appended"], 16);
  // The next reply is the read's: the batch answered exactly once.
  EXPECT_EQ(body_of(blocks[0]), "first");
  EXPECT_EQ(body_of(blocks[1]), "second");
  EXPECT_EQ(body_of(blocks[2]), "third");
  // The batch request declares no byte total, so 16 (5 + 6 + 5) can come only from the records
  // received.
  EXPECT_EQ(relay_bodies("/wallet/nonce/verify").front()["total_bytes"], 16);
}

// The mended faults, as a client meets them.
TEST_F(AppendEndToEnd, OpenStreamsAndDeclaredSizesHold) {
  start({{"storage.max_block_bytes", "64"}});
  // A second opening of an open block no longer replaces the first.
  ASSERT_EQ(client_.call(entries(kBlock, {{"bytes", 4}}))["action"], "append_ready");
  client_.send_append_chunk(kBlock, 0, "kept");
  // The refused opening must leave the first stream as it was: the finish that follows still
  // commits the 4 bytes sent before it.
  EXPECT_EQ(code_of(client_.call(entries(kBlock))), "CONFLICT");
  ASSERT_EQ(client_.call(finish(kBlock))["action"], "append_complete");
  EXPECT_EQ(body_of(kBlock), "kept");

  // Fewer bytes than declared: refused, nothing appended.
  ASSERT_EQ(client_.call(entries(kBlock, {{"bytes", 10}}))["action"], "append_ready");
  client_.send_append_chunk(kBlock, 0, "short");
  // The chunk itself gets no reply; the shortfall, 5 bytes of 10, is reported only in answer to
  // the finish.
  const json short_stream = client_.call(finish(kBlock));
  EXPECT_EQ(code_of(short_stream), "INVALID_PAYLOAD") << short_stream;
  EXPECT_EQ(short_stream["error"]["details"],
            json({{"reason", "bytes received differ from the bytes declared"},
                  {"declared_bytes", 10},
                  {"received_bytes", 5}}));

  // More than the block can take is not buffered.
  ASSERT_EQ(client_.call(entries(kBlock))["action"], "append_ready");
  // The block holds the 4 bytes "kept", so 61 more make 65, one over the limit of 64. No size was
  // declared, so the opening succeeds and the refusal is the finish's reply.
  client_.send_append_chunk(kBlock, 0, std::string(61, 'x'));
  EXPECT_EQ(code_of(client_.call(finish(kBlock))), "NO_SPACE");
  EXPECT_EQ(body_of(kBlock), "kept");

  // A client's id reaches standard error escaped; the frame is answered.
  client_.send_record_chunk("forged\nline", "1", 0, "x");
  EXPECT_EQ(code_of(client_.read()), "BATCH_NOT_FOUND");
  // The newline in the id must show up as the four characters \x0a. Written raw, it would split
  // the message and let a client start a log line of its own.
  ASSERT_TRUE(node_.wait_for_stderr("QELR chunk for unknown batch forged\\x0aline"))
      << node_.stderr_text();

  // A flood of stray frames writes a few lines a second, not one a frame;
  // each frame is answered (read in bursts, so the replies never pile up).
  const auto flood_start = std::chrono::steady_clock::now();
  // Ten bursts of 500 make 5000 frames, far above the number of lines allowed below, so logging
  // one line a frame would fail the test.
  for (int burst = 0; burst < 10; ++burst) {
    for (int i = 0; i < 500; ++i) client_.send_record_chunk("stray", "1", 0, "x");
    for (int i = 0; i < 500; ++i) ASSERT_EQ(code_of(client_.read()), "BATCH_NOT_FOUND") << i;
  }
  // Frames and requests of one connection are handled in order.
  EXPECT_EQ(code_of(client_.call(batch_finish("stray"))), "BATCH_NOT_FOUND");
  // Whole seconds, rounded down; the + 2 in the limit makes up for the part cut off and leaves
  // some slack. A flood that takes 0.9 s counts as 0 and may write 20 lines, one that takes 3.4 s
  // may write 50.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - flood_start)
                           .count();
  const std::string text = node_.stderr_text();
  std::size_t lines = 0;
  // The needle ends in the newline, so it counts finished lines that end with this batch id, each
  // once.
  for (auto at = text.find("batch stray\n"); at != std::string::npos;
       at = text.find("batch stray\n", at + 1)) {
    ++lines;
  }
  // Without a lower bound the test would also pass if nothing was logged or the wording of the
  // message changed.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 10u * static_cast<std::size_t>(seconds + 2)) << seconds << " s";
}

// A frame that is not where the stream's bytes end fails its stream: the
// finish appends nothing rather than the bytes around the gap.
TEST_F(AppendEndToEnd, FrameAtTheWrongOffsetFailsTheStreamAndStrayFramesAreAnswered) {
  start();
  ASSERT_EQ(client_.call(entries(kBlock))["action"], "append_ready");
  // Stored first, so that the body checks below can tell "nothing appended" from "block never
  // created".
  client_.send_append_chunk(kBlock, 0, "kept.");
  ASSERT_EQ(client_.call(finish(kBlock))["action"], "append_complete");

  ASSERT_EQ(client_.call(entries(kBlock))["action"], "append_ready");
  client_.send_append_chunk(kBlock, 0, "hello");
  // After "hello" the stream expects offset 5, so 7 leaves a gap of two bytes. This frame gets no
  // reply of its own: the next message is the finish's, and it reports both offsets.
  client_.send_append_chunk(kBlock, 7, "world");
  const json done = client_.call(finish(kBlock));
  EXPECT_EQ(code_of(done), "INVALID_PAYLOAD") << done;
  EXPECT_EQ(done["error"]["details"]["expected_offset"], 5) << done;
  EXPECT_EQ(done["error"]["details"]["received_offset"], 7) << done;
  EXPECT_EQ(body_of(kBlock), "kept.");

  // The failed finish has also closed the stream, so a chunk for the same block now belongs to
  // none and is answered at once.
  client_.send_append_chunk(kBlock, 0, "no stream");
  const json stray = client_.read();
  EXPECT_EQ(code_of(stray), "STREAM_NOT_FOUND") << stray;
  EXPECT_FALSE(stray["error"]["details"].value("reason", "").empty()) << stray;
  client_.send_record_chunk("no-batch", "r", 0, "x");
  EXPECT_EQ(code_of(client_.read()), "BATCH_NOT_FOUND");
  EXPECT_EQ(body_of(kBlock), "kept.");
}

// A malformed frame naming the block or batch used to be answered without
// naming it, and the finish then committed without the frame's bytes.
TEST_F(AppendEndToEnd, MalformedFramesAreAnsweredByTheirStreamAndFailIt) {
  start();
  const std::string batch_block = "b1b2c3d4e5f60718";
  struct Case {
    const char* label;
    std::string frame;
    std::string reason;
  };
  // All three frames carry offset 3, the right place after "abc", so only the malformed part can
  // fail the stream. In the first, 12 data bytes against a data_len of 4 leave 8 over. In the
  // last, 4 magic, 17 block id with its length byte, 8 offset and 4 length bytes make 33; with 9
  // declared data bytes 42 are needed, but only 4 follow, which gives 37.
  const Case stream_cases[] = {
      {"data_past_data_len",
       FrameBuilder{}.text("QELA").field(kBlock).be(3, 8).be(4, 4).data(12).str(),
       "8 bytes past data_len 4"},
      {"numbers_cut_off", FrameBuilder{}.text("QELA").field(kBlock).be(3, 8).str(),
       "truncated offset/data_len"},
      {"data_missing", FrameBuilder{}.text("QELA").field(kBlock).be(3, 8).be(9, 4).data(4).str(),
       "buffer too short: need 42, have 37"},
  };
  for (const Case& c : stream_cases) {
    SCOPED_TRACE(c.label);
    // The same block can be opened again in each case only because the failed finish of the case
    // before closed its stream.
    ASSERT_EQ(client_.call(entries(kBlock))["action"], "append_ready");
    client_.send_append_chunk(kBlock, 0, "abc");
    client_.send_frame(c.frame);
    // Unlike a frame at a wrong offset, a malformed one is answered at once, and the finish then
    // fails as well. Both replies have to be read, or the next case would start one reply behind.
    const json refused = client_.read();
    EXPECT_EQ(refused["action"], "binary") << refused;
    EXPECT_EQ(code_of(refused), "INVALID_PAYLOAD") << refused;
    EXPECT_EQ(refused["block_id"], kBlock) << refused;
    const json done = client_.call(finish(kBlock));
    EXPECT_EQ(code_of(done), "INVALID_PAYLOAD") << done;
    EXPECT_EQ(done["error"]["details"]["reason"], "malformed QELA frame: " + c.reason) << done;
    // The good chunk "abc" is dropped with the bad one, so the block is never created.
    EXPECT_EQ(body_of(kBlock), "<BLOCK_NOT_FOUND>");
  }

  ASSERT_EQ(client_.call(batch({batch_block}, "ab-1"))["action"], "append_batch_ready");
  client_.send_record_chunk("ab-1", "r", 0, "abc");
  // A record length of 0 declares nothing the finish could compare with.
  client_.send_frame(
      FrameBuilder{}.text("QELR").field("ab-1").field("r").be(0, 4).be(3, 4).be(4, 4).data(12).str());
  const json refused = client_.read();
  // The reply names both the batch and the record, so a client with several records in flight can
  // tell which one failed.
  EXPECT_EQ(refused["batch_id"], "ab-1") << refused;
  EXPECT_EQ(refused["error"]["details"]["record_id"], "r") << refused;
  const json done = client_.call(batch_finish("ab-1"));
  EXPECT_EQ(code_of(done), "INVALID_PAYLOAD") << done;
  EXPECT_EQ(done["error"]["details"]["reason"], "malformed QELR frame: 8 bytes past data_len 4");
  EXPECT_EQ(body_of(batch_block), "<BLOCK_NOT_FOUND>");
}

// Used to commit the open append whatever batch_id the finish named.
TEST_F(AppendEndToEnd, FinishNamingAnotherBatchIsRefusedAndLeavesTheAppendOpen) {
  start();
  ASSERT_EQ(client_.call(entries(kBlock))["action"], "append_ready");
  client_.send_append_chunk(kBlock, 0, "abc");
  json other = finish(kBlock);
  other["batch_id"] = "batch-2";
  const json refused = client_.call(other);
  EXPECT_EQ(code_of(refused), "STREAM_NOT_FOUND") << refused;
  // Read before the right finish is sent: checking only at the end could not show whether the
  // refused finish had already stored the bytes.
  EXPECT_EQ(body_of(kBlock), "<BLOCK_NOT_FOUND>");
  EXPECT_EQ(client_.call(finish(kBlock))["action"], "append_complete");
  EXPECT_EQ(body_of(kBlock), "abc");
}

// Reads replies until one of each action in `wanted` came (or an error, or
// the connection failed); returns them by action.
std::map<std::string, json> replies_by_action(AppendClient& client,
                                              const std::vector<std::string>& wanted) {
  std::map<std::string, json> by_action;
  // Counts distinct keys, so replies may come in any order, and an error takes the place of the
  // reply it replaces instead of leaving the loop waiting for it. A second reply with the same
  // action overwrites the first and does not move the count.
  while (by_action.size() < wanted.size()) {
    const json reply = client.read();
    if (!reply.is_object()) break;
    // An error is filed under its action with "!" added, such as "append_complete!", so a caller
    // looking for "append_complete" finds it missing and can print what came instead.
    by_action[reply.value("action", "?") + (reply.contains("error") ? "!" : "")] = reply;
  }
  return by_action;
}

// An append sent whole without waiting for append_ready, behind a large
// write to the block still being stored (and, every other round, on an idle
// block), used to be refused at its finish while its stream opened anyway
// and stayed open: the tail was never appended and every later
// append_entries on the block was CONFLICT. The same for an append batch,
// whose finish was refused "not ready yet" and left open.
TEST_F(AppendEndToEnd, AppendsSentWithoutWaitingTakeTheirPlaceBehindTheOpening) {
  start();
  constexpr int kRounds = 8;
  const std::string large(3'000'000, 'w');
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool behind_write = round % 2 == 0;
    std::string before = body_of(kBlock);
    // Only a block that does not exist yet counts as empty. Any other error text stays in `before`
    // and makes the size checks fail.
    if (before == "<BLOCK_NOT_FOUND>") before.clear();
    if (behind_write) {
      client_.send(block_write_request(kBlock, large));
      // The write replaces the whole block, so the append must start at 3000000 whatever was
      // stored before.
      before = large;
    }
    const std::string tail = "tail-" + std::to_string(round);
    client_.send(entries(kBlock, {{"bytes", tail.size()}}));
    // "tail-0" is sent as "ta" at 0 and "il-0" at 2, both before any reply has been read.
    client_.send_append_chunk(kBlock, 0, tail.substr(0, 2));
    client_.send_append_chunk(kBlock, 2, tail.substr(2));
    client_.send(finish(kBlock));
    std::vector<std::string> wanted = {"append_ready", "append_complete"};
    if (behind_write) wanted.push_back("write");
    auto replies = replies_by_action(client_, wanted);
    for (const std::string& action : wanted) {
      ASSERT_TRUE(replies.count(action)) << action << " missing; " << json(replies).dump();
    }
    // An opening that did not wait for the write would report the old size here. In round 0 the
    // offset must be 3000000 and the new size 3000006.
    EXPECT_EQ(replies["append_ready"]["append_offset"], before.size());
    EXPECT_EQ(replies["append_complete"]["new_size"], before.size() + tail.size());
    EXPECT_EQ(body_of(kBlock), before + tail);

    const std::string record = "record-" + std::to_string(round);
    if (behind_write) client_.send(block_write_request(kBlock, large));
    // A new batch id each round, so a batch left open by an earlier round cannot be mistaken for
    // this one.
    client_.send(batch({kBlock}, "ab-" + std::to_string(round)));
    client_.send_record_chunk("ab-" + std::to_string(round), "1", 0, record);
    client_.send(batch_finish("ab-" + std::to_string(round)));
    wanted = {"append_batch_ready", "append_batch_complete"};
    if (behind_write) wanted.push_back("write");
    replies = replies_by_action(client_, wanted);
    for (const std::string& action : wanted) {
      ASSERT_TRUE(replies.count(action)) << action << " missing; " << json(replies).dump();
    }
    // In even rounds the second large write has replaced the tail, so only the record follows it;
    // in odd rounds the record comes after the tail.
    EXPECT_EQ(body_of(kBlock), (behind_write ? large : before + tail) + record);
  }
}

class AppendStrictQuorum : public AppendEndToEnd {
 protected:
  void start_strict(const std::string& quorum) {
    start({{"storage_sync.enabled", "true"},
           {"storage_sync.peers", R"([{node_id: "peer-1", role: "active"}])"},
           {"storage_sync.quorum", quorum}});
  }
};

TEST_F(AppendStrictQuorum, AppendAnswersOnceTheCommitIsAcknowledged) {
  // A long timeout, since this test must see the acknowledgement arrive and not the wait run out.
  start_strict("{strict_enabled: true, write_timeout_ms: 20000}");
  ASSERT_EQ(client_.call(entries(kBlock))["action"], "append_ready");
  client_.send_append_chunk(kBlock, 0, "replicated");
  // Declared outside the inner block, so the reply can still be checked after the acknowledger has
  // been destroyed.
  json done;
  {
    // Plays the replication component.
    QuorumAcknowledger acknowledger(node_.data_dir(), R"({"applied_acks":2,"peers":{"peer-1":"ok"}})");
    // Sent only once the acknowledger exists, and the reply is read before it goes out of scope,
    // because the node holds back append_complete until the acknowledgements are in.
    client_.send(finish(kBlock));
    done = client_.read();
  }
  ASSERT_EQ(done["action"], "append_complete") << done;
  EXPECT_EQ(done["replication"], json::parse(R"({"policy":"strict_quorum","required_acks":2,
      "applied_acks":2,"peers":{"peer-1":"ok"}})"));
}

TEST_F(AppendStrictQuorum, BatchStopsAtTheFirstBlockWithoutQuorum) {
  // No acknowledger runs in this test, so the first commit is certain to wait out its 200 ms.
  start_strict("{strict_enabled: true, write_timeout_ms: 200}");
  const std::vector<std::string> blocks = {"00000000000000c1", "00000000000000c2"};
  ASSERT_EQ(client_.call(batch(blocks, "q"))["action"], "append_batch_ready");
  client_.send_record_chunk("q", "1", 0, "one");
  client_.send_record_chunk("q", "2", 0, "two");
  const json done = client_.call(batch_finish("q"));
  EXPECT_EQ(code_of(done), "QUORUM_NOT_REACHED") << done;
  EXPECT_EQ(done["error"]["details"]["failed_block_id"], blocks[0]);
  // The failed block is not listed as committed although its bytes are stored, so a client cannot
  // take its absence here to mean that nothing was written.
  EXPECT_EQ(done["error"]["details"]["committed_block_ids"], json::array());
  EXPECT_EQ(done["error"]["details"]["timeout_ms"], 200);
  // Stored all the same; the second block was never tried.
  EXPECT_EQ(body_of(blocks[0]), "one");
  EXPECT_EQ(body_of(blocks[1]), "<BLOCK_NOT_FOUND>");
}

}  // namespace
}  // namespace qel::test
