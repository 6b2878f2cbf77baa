// Single-block append streams through the handler: opening, chunk intake,
// finish, relay checks and the store's answer.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "business/append_batch_run.h"

#include "tests/business/append_fixture.h"
#include "tests/business/session_state_maps.h"

namespace qel::business {
namespace {

using nlohmann::json;
using qel::test::ScriptedAnswer;
using test::AppendFixture;
using test::code_of;
using test::meta_chain_link_entry;

// Default block of entries() and finish(), so a test that names no block works on a single stream.
// Tests that need a second block use "fedcba9876543210".
constexpr const char* kStreamBlock = "0123456789abcdef";

// The reason a refusal without one of its own gets: "NONCE_INVALID" reads
// "nonce invalid".
std::string code_as_words(std::string code) {
  // code is the function's own copy, so it is rewritten in place and returned.
  for (char& c : code) c = c == '_' ? ' ' : static_cast<char>(std::tolower(c));
  return code;
}
constexpr const char* kStreamMetaBlock = "fffc000000000001";
// The '-' and '_' belong to the URL-safe base64 alphabet.
// SignedAppendValidatesTheBlockWithTheRelay expects the text to reach the relay unchanged.
const std::string kStreamSignature = "c2lnbmF0dXJl-_";

// Builds an opening request with the smallest set of fields these tests need. It declares no size,
// so a test that wants the byte count checked adds "bytes" through extra.
json entries(const std::string& block_id = kStreamBlock, json extra = json::object()) {
  json r = {{"action", "append_entries"}, {"protocol", "v3"}, {"block_id", block_id},
            {"batch_id", "b-1"},          {"nonce_id", "n-1"}};
  // Merged last, so a key in extra replaces the default: {"batch_id", "b-2"} overwrites "b-1",
  // while {"bytes", 11} is simply added.
  r.update(extra);
  return r;
}

// The default batch id is the one entries() opens with, so finish() with no arguments closes the
// stream that entries() with no arguments opened.
json finish(const std::string& block_id = kStreamBlock, const std::string& batch_id = "b-1") {
  return {{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", block_id},
          {"batch_id", batch_id}};
}

class AppendStreamTest : public AppendFixture {};

// Follows one unsigned stream from its opening to the stored body, then checks what it leaves
// behind on the connection.
TEST_F(AppendStreamTest, ChunksInSeveralPiecesAppendInOrderOnce) {
  start_append();
  // 11 is the sum of the three pieces below, 5 + 4 + 2, so the finish finds the declared count
  // met.
  const json ready = call(entries(kStreamBlock, {{"bytes", 11}}));
  ASSERT_EQ(ready["action"], "append_ready") << ready;
  EXPECT_EQ(ready["append_offset"], 0);
  EXPECT_EQ(ready["chunk_magic"], "QELA");
  EXPECT_EQ(ready["batch_id"], "b-1");

  // Each offset is the sum of the lengths before it: 0, then 5, then 5 + 4 = 9. An accepted frame
  // gets no reply, so the client learns the outcome from the finish alone.
  EXPECT_TRUE(append_chunk(kStreamBlock, 0, "hello").empty());
  EXPECT_TRUE(append_chunk(kStreamBlock, 5, " wor").empty());
  EXPECT_TRUE(append_chunk(kStreamBlock, 9, "ld").empty());

  const json done = call(finish());
  ASSERT_EQ(done["action"], "append_complete") << done;
  EXPECT_EQ(done["batch_id"], "b-1");
  EXPECT_EQ(done["bytes"], 11);
  EXPECT_EQ(done["new_size"], 11);
  EXPECT_EQ(body_of(kStreamBlock), "hello world");
  EXPECT_EQ(metrics_.bytes_written.load(), 11u);

  // The nonce is checked once for the whole stream, not once per frame, and the request carries
  // the total of 11 bytes.
  const auto nonces = relay().requests_to("/wallet/nonce/verify");
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(nonces[0].json, json::parse(R"({"nonce_id":"n-1","scope":"append",
      "block_ids":["0123456789abcdef"],"blocks_count":1,"total_bytes":11})"));

  // Gone after its finish; the block's size moved on for the next stream.
  EXPECT_EQ(code_of(call(finish())), "STREAM_NOT_FOUND");
  // This opening succeeds and is left unfinished, which is why the budget below counts exactly one
  // open stream. The first stream no longer counts.
  EXPECT_EQ(call(entries())["append_offset"], 11);
  EXPECT_EQ(state_->budget->usage().open_streams, 1u);
}

// A signature in the opening changes which relay endpoint the finish asks, and the nonce travels
// inside that request.
TEST_F(AppendStreamTest, SignedAppendValidatesTheBlockWithTheRelay) {
  start_append();
  ASSERT_EQ(call(entries(kStreamBlock, {{"signature", kStreamSignature}, {"auth", {{"kind", "block_sig"}}}}))
                ["action"],
            "append_ready");
  append_chunk(kStreamBlock, 0, "signed");
  ASSERT_EQ(call(finish())["action"], "append_complete");
  const auto validations = relay().requests_to("/block/validate");
  ASSERT_EQ(validations.size(), 1u);
  // The kind the client nested under "auth" arrives as "auth_kind", while the "auth" object sent
  // to the relay has the kind "block_validate".
  EXPECT_EQ(validations[0].json, json::parse(R"({"protocol":"v3","block_id":"0123456789abcdef",
      "nonce_id":"n-1","signature":"c2lnbmF0dXJl-_","auth_kind":"block_sig",
      "auth":{"kind":"block_validate"},"crypto_profile":"qel-pq-v1"})"));
  // Block validation takes the place of the separate nonce check, so a signed append makes one
  // relay request and not two.
  EXPECT_TRUE(relay().requests_to("/wallet/nonce/verify").empty());
}

// A frame must start where the stream's bytes end: anything else would
// leave a hole or a doubled range, so the stream fails and its finish
// appends nothing, naming where the bytes ended and where the frame began.
// Streams without a declared size, where nothing else would tell.
TEST_F(AppendStreamTest, ChunkOrdersEitherAppendWholeOrFailTheStream) {
  start_append();
  // The last two numbers are the expected and received offsets and count only for refused rows. In
  // "gap" the bytes end at 5 and the next frame starts at 7. In "late_frame_fills_the_gap" the
  // frame at 9 fails the stream, and the frame at 5, which would have fitted, neither revives it
  // nor changes the offsets reported.
  const test::FrameOrderCase cases[] = {
      {"in_order", {{0, "hello"}, {5, " wor"}, {9, "ld"}}, "hello world", 0, 0},
      {"one_frame", {{0, "hello"}}, "hello", 0, 0},
      {"gap", {{0, "hello"}, {7, "world"}}, "", 5, 7},
      {"overlap", {{0, "hello"}, {3, "lo world"}}, "", 5, 3},
      {"repeat", {{0, "hello"}, {0, "hello"}}, "", 5, 0},
      {"first_not_at_zero", {{2, "llo"}}, "", 0, 2},
      {"late_frame_fills_the_gap", {{0, "hello"}, {9, "ld"}, {5, " wor"}}, "", 5, 9},
  };
  // Numbers the rows so that each works on its own block and no row sees bytes written by another.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char block_id[17];
    // Fourteen zeros and two hex digits make a 16-character id, and the 17th byte of the buffer
    // holds the terminator. The first row gets 0000000000000001.
    std::snprintf(block_id, sizeof block_id, "00000000000000%02x", ++index);
    // The block holds bytes already: a refused stream leaves them alone.
    ASSERT_EQ(call(entries(block_id))["action"], "append_ready");
    append_chunk(block_id, 0, "old:");
    ASSERT_EQ(call(finish(block_id))["action"], "append_complete");

    // This stream starts on a block of 4 bytes, yet the frames in the table count from 0: frame
    // offsets are relative to the stream, not to the block.
    const json ready = call(entries(block_id));
    ASSERT_EQ(ready["action"], "append_ready") << ready;
    for (const auto& frame : c.frames) {
      // Even the frame that breaks the order gets no reply of its own; the failure is kept with
      // the stream until the finish.
      EXPECT_TRUE(append_chunk(block_id, frame.offset, frame.bytes).empty());
    }
    const json done = call(finish(block_id));
    // An empty stored marks a row that must be refused, so a row that is meant to append needs a
    // non-empty body.
    if (!c.stored.empty()) {
      EXPECT_EQ(done["action"], "append_complete") << done;
      EXPECT_EQ(body_of(block_id), "old:" + c.stored);
      continue;
    }
    test::expect_offset_refusal(done, c);
    EXPECT_EQ(body_of(block_id), "old:");
  }
}

// A frame for a block with no stream is answered, as the finish would be.
TEST_F(AppendStreamTest, FrameWithoutAnOpenStreamIsStreamNotFound) {
  start_append();
  const auto replies = append_chunk("fedcba9876543210", 0, "x");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(code_of(replies[0]), "STREAM_NOT_FOUND") << replies[0];
  EXPECT_EQ(replies[0]["block_id"], "fedcba9876543210");
  // Only the presence of a reason is fixed here, so its wording may change without breaking the
  // test.
  EXPECT_FALSE(replies[0]["error"]["details"].value("reason", "").empty());
}

// A second append_entries while the first is still reading the block's
// state used to replace the first stream, buffered data and all.
// A malformed frame naming the block (answered by the frame dispatch) used
// to leave the stream to commit without the frame's bytes.
TEST_F(AppendStreamTest, MalformedFrameNamingTheBlockFailsItsStream) {
  // The 7 declared bytes are exactly "abc" and "defg", and both frames are in order. Nothing but
  // the malformed frame can therefore make this finish fail.
  start_append();
  ASSERT_EQ(call(entries(kStreamBlock, {{"bytes", 7}}))["action"], "append_ready");
  append_chunk(kStreamBlock, 0, "abc");
  // The kind and the block id are enough to find the stream; the frame has no data and its offset
  // plays no part here.
  protocol::ChunkFrame head;
  head.kind = protocol::FrameKind::AppendChunk;
  head.block_id = kStreamBlock;
  AppendHandler::fail_refused_append_chunk(state_, head, "8 bytes past data_len 4");
  // A good frame after the failure must not bring the stream back or replace the reason already
  // recorded.
  append_chunk(kStreamBlock, 3, "defg");
  const json done = call(finish());
  EXPECT_EQ(code_of(done), "INVALID_PAYLOAD") << done;
  EXPECT_EQ(done["error"]["details"]["reason"], "malformed QELA frame: 8 bytes past data_len 4");
  EXPECT_EQ(body_of(kStreamBlock), "");
  // The 3 bytes of "abc" are off the connection's count once the finish has been answered.
  EXPECT_EQ(state_->budget->usage().buffered_bytes, 0u);
}

TEST_F(AppendStreamTest, SecondOpeningOfAnOpenBlockIsConflictAndKeepsTheFirst) {
  start_append();
  // Uses send() and not call(), so the second opening is handed in before the test waits for the
  // first one's reply.
  auto first = send(entries(kStreamBlock, {{"bytes", 4}}));
  const json second = call(entries(kStreamBlock, {{"batch_id", "b-2"}}));
  EXPECT_EQ(code_of(second), "CONFLICT") << second;
  // The refusal carries the batch id of the request it answers, not that of the stream that holds
  // the block.
  EXPECT_EQ(second["batch_id"], "b-2");
  ASSERT_EQ(first->wait_reply()["action"], "append_ready");
  append_chunk(kStreamBlock, 0, "keep");
  // The conflict also holds once the stream is ready, and even for a repeat with the same batch id
  // "b-1".
  EXPECT_EQ(code_of(call(entries())), "CONFLICT");
  const json done = call(finish());
  ASSERT_EQ(done["action"], "append_complete") << done;
  EXPECT_EQ(body_of(kStreamBlock), "keep");
}

// One row: extra is merged into the opening, sent goes out as a single frame, and appended says
// whether the finish must succeed.
struct DeclaredStreamCase {
  const char* name;
  json extra;
  std::string sent;
  bool appended;
};

class DeclaredBytes : public AppendFixture,
                      public ::testing::WithParamInterface<DeclaredStreamCase> {};

// A finish whose received bytes differ from the declared count used to
// append whatever had arrived.
TEST_P(DeclaredBytes, FinishComparesReceivedWithDeclared) {
  const DeclaredStreamCase& c = GetParam();
  start_append();
  ASSERT_EQ(call(entries(kStreamBlock, c.extra))["action"], "append_ready");
  // An empty sent means no frame at all, so those rows cover a finish that follows its opening
  // directly.
  if (!c.sent.empty()) append_chunk(kStreamBlock, 0, c.sent);
  const json done = call(finish());
  if (c.appended) {
    EXPECT_EQ(done["action"], "append_complete") << done;
    EXPECT_EQ(body_of(kStreamBlock), c.sent);
    return;
  }
  EXPECT_EQ(code_of(done), "INVALID_PAYLOAD") << done;
  EXPECT_EQ(done["action"], "append_finish");
  // More than declared fails the stream at the chunk that goes past.
  const bool past = c.sent.size() > c.extra.value("bytes", 0u);
  // Both refusals carry the same two counts and differ only in the reason. "More" sends 5 bytes
  // against 3 and fails at the chunk; "Fewer" sends 5 against 10 and fails at the finish.
  EXPECT_EQ(done["error"]["details"],
            json({{"reason", past ? "chunk goes past the bytes declared"
                                  : "bytes received differ from the bytes declared"},
                  {"declared_bytes", c.extra["bytes"]},
                  {"received_bytes", c.sent.size()}}));
  EXPECT_EQ(body_of(kStreamBlock), "");
  // The counts are compared before the relay is asked, so a stream of the wrong length causes no
  // relay request.
  EXPECT_TRUE(relay().requests().empty());
  // A refused finish removes the stream just as a successful one does.
  EXPECT_EQ(code_of(call(finish())), "STREAM_NOT_FOUND");
}

// "Undeclared" and "DeclaredZeroEmpty" mark the edges: without "bytes" no count is compared, while
// a declared 0 with nothing sent is a match and completes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeclaredBytes,
    ::testing::Values(DeclaredStreamCase{"Equal", {{"bytes", 5}}, "12345", true},
                      DeclaredStreamCase{"Fewer", {{"bytes", 10}}, "12345", false},
                      DeclaredStreamCase{"More", {{"bytes", 3}}, "12345", false},
                      DeclaredStreamCase{"NoneReceived", {{"bytes", 3}}, "", false},
                      DeclaredStreamCase{"Undeclared", json::object(), "12345", true},
                      DeclaredStreamCase{"DeclaredZeroEmpty", {{"bytes", 0}}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Chunks beyond what the block could still take used to be buffered
// without bound.
TEST_F(AppendStreamTest, BufferStopsAtTheBlockLimitAndFinishSaysNoSpace) {
  // Set before start_append(), which builds the handler from config_.
  config_.storage.max_block_bytes = 16;
  start_append();
  ASSERT_EQ(call(entries())["action"], "append_ready");
  append_chunk(kStreamBlock, 0, std::string(10, 'a'));
  append_chunk(kStreamBlock, 10, std::string(7, 'b'));  // 17 > 16
  // Passing the limit releases the whole buffer at once, including the 10 bytes that had fitted,
  // without waiting for the finish.
  EXPECT_EQ(state_->budget->usage().buffered_bytes, 0u);
  append_chunk(kStreamBlock, 17, "c");  // counted, not kept
  const json done = call(finish());
  EXPECT_EQ(code_of(done), "NO_SPACE") << done;
  // The count goes on after the buffer is dropped: 10 + 7 + 1 = 18.
  EXPECT_EQ(done["error"]["details"]["received_bytes"], 18);
  EXPECT_EQ(body_of(kStreamBlock), "");
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
}

TEST_F(AppendStreamTest, StreamsAndBufferedBytesCountOnTheConnectionBudget) {
  SessionBudgetLimits limits;
  limits.max_open_streams = 1;
  limits.max_buffered_bytes = 8;
  start_append(4096, limits);
  ASSERT_EQ(call(entries())["action"], "append_ready");
  // The one allowed stream is still open, so a different block is refused as well: the limit is
  // per connection, not per block.
  const json refused = call(entries("fedcba9876543210"));
  EXPECT_EQ(code_of(refused), "BATCH_LIMIT_EXCEEDED") << refused;
  append_chunk(kStreamBlock, 0, "12345");
  EXPECT_EQ(state_->budget->usage().buffered_bytes, 5u);
  append_chunk(kStreamBlock, 5, "6789");  // 9 > 8
  const json done = call(finish());
  EXPECT_EQ(code_of(done), "BATCH_LIMIT_EXCEEDED") << done;
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
  EXPECT_EQ(state_->budget->usage().buffered_bytes, 0u);
  // The failed finish gave its place back, so the block refused above can now be opened.
  EXPECT_EQ(call(entries("fedcba9876543210"))["action"], "append_ready");
}

// All connections together hold no more than the node's budget: a stream
// that declares its size is refused at its opening when it does not fit,
// one that declares nothing when its chunks pass it.
TEST_F(AppendStreamTest, NodeBudgetRefusesAtTheOpeningWhatWasDeclared) {
  // A budget of 10 bytes, held by the test as well so that it can reserve from it and read its use
  // directly.
  auto node = std::make_shared<ClientBufferBudget>(10);
  start_append(4096, SessionBudgetLimits{}, NodeBudgets{node, nullptr});
  // Held by the same client's other connections: past its share too.
  ASSERT_TRUE(node->try_reserve({"", "another connection"}, 6, ClientBufferBudget::Kind::request));
  // 6 bytes are taken and 5 declared, and 11 is past 10, so the refusal comes before a chunk is
  // sent.
  const json refused = call(entries(kStreamBlock, {{"bytes", 5}}));
  EXPECT_EQ(code_of(refused), "SERVICE_UNAVAILABLE") << refused;
  // A refused opening must undo all it took: no stream in the session, no place on the connection
  // budget, and the node still at the 6 bytes held elsewhere.
  EXPECT_EQ(test::open_append_streams(*state_), 0u);
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
  EXPECT_EQ(node->used(), 6u);

  // 6 + 4 = 10 fits exactly. The declared bytes are reserved at the opening, so the chunk below
  // adds nothing to the node's use.
  ASSERT_EQ(call(entries(kStreamBlock, {{"bytes", 4}}))["action"], "append_ready");
  EXPECT_EQ(node->used(), 10u);
  append_chunk(kStreamBlock, 0, "abcd");  // inside what the opening took
  EXPECT_EQ(node->used(), 10u);
  ASSERT_EQ(call(finish())["action"], "append_complete");

  // The finished stream gives its bytes back when its commit lets it go.
  for (int i = 0; i < 500 && node->used() != 6; ++i) {
    // The reply can arrive before the bytes are released, so the test polls for up to 500 times 10
    // ms, about 5 seconds, and does not expect the release at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(node->used(), 6u);
  ASSERT_EQ(call(entries("fedcba9876543210"))["action"], "append_ready");
  // With nothing declared, the chunks themselves reserve: these 4 bytes bring the node to 10, and
  // the single byte after them would make 11.
  append_chunk("fedcba9876543210", 0, "wxyz");
  append_chunk("fedcba9876543210", 4, "!");  // past the node's budget
  const json done = call(finish("fedcba9876543210"));
  EXPECT_EQ(code_of(done), "SERVICE_UNAVAILABLE") << done;
  EXPECT_EQ(done["error"]["details"]["reason"], "max_buffered_bytes_total exceeded");
  EXPECT_EQ(body_of("fedcba9876543210"), "");
}

// A full store queue used to open the stream at a false size 0.
TEST_F(AppendStreamTest, FullStoreQueueRefusesTheOpeningAndKeepsNoStream) {
  // A queue limit of 0 leaves no room for the store work an opening needs.
  start_append(0);
  // The second round proves that the first left no stream: a leftover would turn the answer into
  // CONFLICT.
  for (int i = 0; i < 2; ++i) {
    const json reply = call(entries());
    EXPECT_EQ(code_of(reply), "SERVICE_UNAVAILABLE") << reply;
    EXPECT_EQ(reply["batch_id"], "b-1");
  }
  EXPECT_EQ(test::open_append_streams(*state_), 0u);
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
}

TEST_F(AppendStreamTest, CompareAndSwapFailuresCarryTheBlockState) {
  start_append();
  ASSERT_EQ(call(entries())["action"], "append_ready");
  append_chunk(kStreamBlock, 0, "abc");
  const json first = call(finish());
  ASSERT_EQ(first["action"], "append_complete");

  // The block holds the 3 bytes of "abc" and the client expects 2, so the mismatch is answered at
  // the opening, before a stream exists.
  const json size = call(entries(kStreamBlock, {{"expected_size", 2}}));
  EXPECT_EQ(code_of(size), "CONFLICT");
  EXPECT_EQ(size["error"]["details"],
            json({{"reason", "conflict"}, {"expected_size", 2}, {"current_size", 3}}));

  // Another writer moves the block between ready and finish.
  ASSERT_EQ(call(entries())["append_offset"], 3);
  append_chunk(kStreamBlock, 0, "late");
  // Goes straight to the store, past the handler, and takes the block from 3 bytes to 4 while the
  // stream is still bound to 3.
  ASSERT_TRUE(store_->do_append(kStreamBlock, storage::Bytes{'x'}, storage::CommitOptions{}).ok);
  const json moved = call(finish());
  EXPECT_EQ(code_of(moved), "CONFLICT") << moved;
  // The finish is what the commit answers.
  EXPECT_EQ(moved["action"], "append_finish");
  EXPECT_EQ(moved["error"]["details"]["current_size"], 4);
  // The other writer's "x" stays and "late" is not added, not even behind it.
  EXPECT_EQ(body_of(kStreamBlock), "abcx");
}

// One row: signed_append picks the relay endpoint, relay_code is what the relay answers, and
// expected_code is what the client must see.
struct RelayRefusalCase {
  const char* name;
  bool signed_append;
  std::string relay_code;
  std::string expected_code;
};

// GoogleTest finds these overloads by argument type and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const RelayRefusalCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const DeclaredStreamCase& c, std::ostream* out) { *out << c.name; }

class AppendRelayRefusals : public AppendFixture,
                            public ::testing::WithParamInterface<RelayRefusalCase> {};

TEST_P(AppendRelayRefusals, MapTheCodeAndAppendNothing) {
  const RelayRefusalCase& c = GetParam();
  start_append();
  const std::string path = c.signed_append ? "/block/validate" : "/wallet/nonce/verify";
  // The message is valid UTF-8 but not ASCII, so the details below show the HTTP status in its
  // place.
  relay().script(path, ScriptedAnswer::error(403, c.relay_code, "отказано"), 0);
  json extra = json::object();
  // The kind stands at the top level here, not nested under "auth" as in the earlier signed test.
  if (c.signed_append) extra = {{"signature", kStreamSignature}, {"auth_kind", "block_validate"}};
  // The opening succeeds although the relay is already set to refuse, because the relay is asked
  // only at the finish.
  ASSERT_EQ(call(entries(kStreamBlock, extra))["action"], "append_ready");
  append_chunk(kStreamBlock, 0, "data");
  const json done = call(finish());
  EXPECT_EQ(code_of(done), c.expected_code) << done;
  EXPECT_EQ(done["action"], "append_finish");
  // The relay's code as it gave it; its text only when printable ASCII.
  EXPECT_EQ(done["error"]["details"], json({{"reason", code_as_words(c.expected_code)},
                                            {"relay_code", c.relay_code},
                                            {"relay_error", "HTTP 403"}}));
  EXPECT_EQ(body_of(kStreamBlock), "");
}

// The same relay code can map differently on the two paths: FORBIDDEN becomes NONCE_INVALID for an
// unsigned append and RELAY_REJECTED for a signed one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendRelayRefusals,
    ::testing::Values(RelayRefusalCase{"NonceForbidden", false, "FORBIDDEN", "NONCE_INVALID"},
                      RelayRefusalCase{"NonceSignature", false, "SIGNATURE_INVALID", "NONCE_INVALID"},
                      RelayRefusalCase{"SignedSignature", true, "SIGNATURE_INVALID",
                                       "SIGNATURE_INVALID"},
                      RelayRefusalCase{"SignedExpired", true, "NONCE_EXPIRED", "NONCE_INVALID"},
                      RelayRefusalCase{"SignedForbidden", true, "FORBIDDEN", "RELAY_REJECTED"}),
    [](const auto& info) { return std::string(info.param.name); });

// Opens a stream for a meta-chain link. The declared size defaults to 1, which a real entry never
// matches, so tests that depend on the size pass their own "bytes".
json meta_entries(std::uint64_t expected_size, json extra = json::object()) {
  json r = entries(kStreamMetaBlock, {{"meta_chain_link", true},
                                {"expected_size", expected_size},
                                {"bytes", 1}});
  // Applied after the link's own fields, so {"bytes", 3410} replaces the 1.
  r.update(extra);
  return r;
}

TEST_F(AppendStreamTest, MetaChainLinkSealsItsBlock) {
  start_append();
  ASSERT_EQ(call(meta_entries(0))["action"], "append_ready");
  std::string bad = meta_chain_link_entry();
  // Only byte 98 changes, from 1 to 2. The length and the rest of the header stay right, so the
  // refusal comes from the content.
  bad[98] = '\x02';
  append_chunk(kStreamMetaBlock, 0, bad);
  const json refused = call(finish(kStreamMetaBlock));
  EXPECT_EQ(code_of(refused), "INVALID_PAYLOAD");
  EXPECT_EQ(refused["error"]["details"]["reason"], "invalid META_CHAIN_LINK wire shape");
  // The shape is checked before the relay is asked.
  EXPECT_TRUE(relay().requests().empty());

  // Declared 1 byte, sent the whole entry: the shape pins the length.
  ASSERT_EQ(call(meta_entries(0))["action"], "append_ready");
  const std::string entry = meta_chain_link_entry();
  // Split as 1000 + 2410 = 3410, so the shape has to be checked on the assembled bytes and not on
  // one frame.
  append_chunk(kStreamMetaBlock, 0, entry.substr(0, 1000));
  append_chunk(kStreamMetaBlock, 1000, entry.substr(1000));
  const json sealed = call(finish(kStreamMetaBlock));
  ASSERT_EQ(sealed["action"], "append_complete") << sealed;
  EXPECT_EQ(sealed["new_size"], 3410);

  // The first opening names the right size and the second is not a link at all, so the refusal
  // comes from the seal and not from a size conflict.
  for (const json& next : {meta_entries(3410), entries(kStreamMetaBlock, {{"consistency_mode", "mergeable"}})}) {
    EXPECT_EQ(code_of(call(next)), "META_CHAIN_PARENT_SEALED");
  }
}

// The reserve lets a meta-chain link pass the block size limit by at most
// 4096 bytes; the store gets the raised limit.
TEST_F(AppendStreamTest, RolloverReserveTakesALinkPastTheBlockLimit) {
  config_.storage.max_block_bytes = 4000;
  start_append();
  // 1000 bytes stored plus a link of 3410 make 4410, which is past 4000 but within 4000 + 4096 =
  // 8096. Only the opening with the rollover flag may pass.
  ASSERT_TRUE(store_->do_append(kStreamMetaBlock, storage::Bytes(1000, 'm'), storage::CommitOptions{}).ok);
  EXPECT_EQ(code_of(call(meta_entries(1000, {{"bytes", 3410}}))), "NO_SPACE");
  ASSERT_EQ(call(meta_entries(1000, {{"bytes", 3410}, {"legacy_meta_rollover", true}}))["action"],
            "append_ready");
  append_chunk(kStreamMetaBlock, 0, meta_chain_link_entry());
  const json done = call(finish(kStreamMetaBlock));
  ASSERT_EQ(done["action"], "append_complete") << done;
  EXPECT_EQ(done["new_size"], 4410);
}

// The options both append paths give the store.
TEST_F(AppendStreamTest, CommitOptionsBindTheOpeningStateAndTheNodeIdentity) {
  start_append();
  // Filled by hand, with no handler opening it, so each field can be followed into the commit
  // options. The batch block below gets the same opening state.
  AppendStream stream;
  stream.consistency_mode = "mergeable_append";
  stream.append_offset = 42;
  stream.base_head_hash = "h42";
  stream.lease_epoch = 7;
  stream.fencing_token = "f";
  stream.replication_policy = "none";
  AppendBatchStream::BlockState block;
  block.append_offset = 42;
  block.base_head_hash = "h42";

  // Each row is node id, wallet id and expected origin. The node id comes first, then the wallet
  // id, and "local" when both are empty.
  for (const auto& [node, wallet, origin] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"node-7", "wallet-1", "node-7"}, {"", "wallet-1", "wallet-1"}, {"", "", "local"}}) {
    config_.heartbeat.node_id = node;
    config_.wallet.wallet_id = wallet;
    const AppendSettings settings{config_.storage, config_.limits, config_.heartbeat,
                                  config_.wallet,  config_.system, config_.storage_sync};
    const AppendServices services{loop_.io, settings, *relay_client_, *store_, nullptr, nullptr};
    const storage::CommitOptions options = AppendStreamCommit(services).commit_options(stream);
    EXPECT_EQ(options.origin_node_id, origin);
    EXPECT_EQ(AppendBatchRun::commit_options(services, block).origin_node_id, origin);
    EXPECT_EQ(options.op, "append");
    EXPECT_TRUE(options.has_expected_size);
    // The size seen at the opening becomes the size the commit expects; this is what turns a block
    // moved in between into a conflict.
    EXPECT_EQ(options.expected_size, 42u);
    EXPECT_EQ(options.base_head_hash, "h42");
    EXPECT_EQ(options.consistency_mode, "mergeable_append");
    EXPECT_EQ(options.lease_epoch, 7u);
    EXPECT_EQ(options.replication_policy, "none");
    EXPECT_EQ(options.billing_nonce_id, "");
    // Without the rollover flag no size limit is passed along; 0 stands for none given.
    EXPECT_EQ(options.size_limit, 0u);
  }
  const AppendSettings settings{config_.storage, config_.limits, config_.heartbeat,
                                config_.wallet,  config_.system, config_.storage_sync};
  const AppendServices services{loop_.io, settings, *relay_client_, *store_, nullptr, nullptr};
  stream.legacy_meta_rollover = true;
  block.legacy_meta_rollover = true;
  block.expected_size = 40;
  // The block limit in the configuration plus the 4096-byte reserve, 8192 in all. The batch path
  // must arrive at the same number.
  EXPECT_EQ(AppendStreamCommit(services).commit_options(stream).size_limit, 4096u + 4096u);
  const storage::CommitOptions batch_options = AppendBatchRun::commit_options(services, block);
  EXPECT_EQ(batch_options.size_limit, 8192u);
  EXPECT_EQ(batch_options.expected_size, 40u);  // the client's, over the opening's
}

}  // namespace
}  // namespace qel::business
