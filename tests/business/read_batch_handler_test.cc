// The read batch handler in one process: request refusals, the blocklist
// gate, the connection's budget, and a store that refuses work.

#include "business/read_batch_handler.h"

#include <future>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/block_layout.h"
#include "tests/business/enforcement_fixture.h"
#include "tests/business/handler_fixture.h"
#include "tests/business/session_state_maps.h"
#include "tests/business/stderr_capture.h"
#include "tests/storage/read_faults.h"
#include "tests/support/eventually.h"

namespace qel::business {
namespace {

using nlohmann::json;

constexpr const char* kReadBlock = "0123456789abcdef";

json batch_request(const std::string& batch_id, const json& requests) {
  return {{"action", "read_batch"},
          {"protocol", "v3"},
          {"batch_id", batch_id},
          {"nonce_id", "n-1"},
          {"requests", requests}};
}

json items(std::size_t count, const std::string& block_id = kReadBlock) {
  json requests = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    requests.push_back({{"request_id", "r" + std::to_string(i)}, {"block_id", block_id}});
  }
  return requests;
}

class ReadBatchHandlerTest : public test::HandlerFixture {
 protected:
  void start_handler(std::uint32_t store_queue_max = 4096) {
    config_.storage.max_block_bytes = 1 << 20;
    start(store_queue_max);
    handler_ = std::make_unique<ReadBatchHandler>(loop_.io, config_.limits, config_.storage,
                                                  config_.system, *relay_client_, *store_,
                                                  enforcement_);
  }

  std::shared_ptr<SessionState> new_state(SessionBudgetLimits limits = {}) {
    return std::make_shared<SessionState>("s", "127.0.0.1",
                                          std::make_shared<SessionBudget>(limits));
  }

  void write_block(const std::string& block_id, std::size_t size) {
    std::promise<bool> written;
    store_->write_with_defaults(block_id, storage::Bytes(size, 'x'),
                                [&](storage::WriteResult result) { written.set_value(result.ok); });
    ASSERT_TRUE(written.get_future().get());
  }

  // Every text up to and including the first with `action`.
  static std::vector<json> until(const test::RecordingSession& recorder, const std::string& action) {
    for (std::size_t count = 1;; ++count) {
      std::vector<json> replies = recorder.wait_replies(count);
      if (replies[count - 1].value("action", "") == action) return replies;
    }
  }

  std::size_t nonce_checks() { return relay().requests_to("/wallet/nonce/verify").size(); }

  storage::test::ReadFaults faults_;  // routed through only where a test sets store_ops_
  std::unique_ptr<ReadBatchHandler> handler_;
};

TEST_F(ReadBatchHandlerTest, RefusalsAnswerOnceAndKeepNothing) {
  struct Case {
    const char* name;
    json request;
    std::string code;
    bool echoes_batch_id;
    json details;
  };
  json no_nonce = batch_request("b", items(1));
  no_nonce.erase("nonce_id");
  json numeric_nonce = batch_request("b", items(1));
  numeric_nonce["nonce_id"] = 5;
  json no_requests = batch_request("b", nullptr);
  no_requests.erase("requests");
  const json missing_array = {{"reason", "missing requests array"}};
  const json no_valid = {{"reason", "no valid requests"}};
  const std::vector<Case> cases = {
      {"NoNonce", no_nonce, "INVALID_INPUT", true, {{"reason", "nonce_id is required"}}},
      {"NumericNonce", numeric_nonce, "INVALID_INPUT", true,
       {{"reason", "nonce_id must be a string"}}},
      {"NoRequests", no_requests, "INVALID_INPUT", true, missing_array},
      {"RequestsObject", batch_request("b", json::object()), "INVALID_INPUT", true, missing_array},
      {"RequestsString", batch_request("b", "r1"), "INVALID_INPUT", true, missing_array},
      {"RequestsNull", batch_request("b", nullptr), "INVALID_INPUT", true, missing_array},
      {"RequestsEmpty", batch_request("b", json::array()), "INVALID_INPUT", true, no_valid},
      // An element without both ids refuses the batch naming it: none is
      // skipped unsaid.
      {"ElementWithoutBlockId",
       batch_request("b", json::parse(R"([{"request_id":"r0","block_id":"0123456789abcdef"},
           {"request_id":"r1"}])")),
       "INVALID_INPUT", true,
       {{"reason", "requests[1].block_id is required"}, {"item_index", 1}, {"item_id", "r1"}}},
      {"ElementWithoutRequestId",
       batch_request("b", json::parse(R"([{"block_id":"0123456789abcdef"}])")),
       "INVALID_INPUT", true,
       {{"reason", "requests[0].request_id is required"},
        {"item_index", 0},
        {"block_id", "0123456789abcdef"}}},
      {"ElementWithEmptyRequestId",
       batch_request("b", json::parse(R"([{"request_id":"","block_id":"0123456789abcdef"}])")),
       "INVALID_INPUT", true,
       {{"reason", "requests[0].request_id is empty"},
        {"item_index", 0},
        {"block_id", "0123456789abcdef"}}},
      {"SixtyFiveItems", batch_request("b", items(65)), "BATCH_LIMIT_EXCEEDED", true,
       {{"reason", "too many items"}, {"max", 64}}},
  };
  start_handler();
  for (const Case& c : cases) {
    const auto state = new_state();
    test::RecordingSession recorder;
    handler_->handle_read_batch(recorder.request(), c.request, state);
    const std::vector<json> replies = recorder.replies();
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0]["error"]["code"], c.code) << c.name;
    EXPECT_EQ(replies[0].contains("batch_id"), c.echoes_batch_id) << c.name;
    EXPECT_EQ(replies[0]["error"].value("details", json()), c.details) << c.name;
    EXPECT_EQ(test::open_read_batches(*state), 0u) << c.name;
  }
  EXPECT_EQ(nonce_checks(), 0u);
}

TEST_F(ReadBatchHandlerTest, ElementWithoutIdsPastTheLimitStillNamesItself) {
  start_handler();
  json requests = items(64);
  requests.push_back({{"request_id", "no-block"}});
  test::RecordingSession recorder;
  handler_->handle_read_batch(recorder.request(), batch_request("b", requests), new_state());
  const std::vector<json> replies = recorder.wait_replies(1);
  EXPECT_EQ(replies[0]["error"]["code"], "INVALID_INPUT");
  EXPECT_EQ(replies[0]["error"]["details"]["reason"], "requests[64].block_id is required");
  EXPECT_EQ(nonce_checks(), 0u);
}

// An item whose stored body cannot be read (no descriptor left) fails with
// the store's IO_ERROR: a client told the block is missing might upload it
// again or report it lost.
TEST_F(ReadBatchHandlerTest, ItemWhoseBodyCannotBeReadIsAnIoErrorNotMissing) {
  store_ops_ = faults_.ops();
  start_handler();
  write_block(kReadBlock, 100);
  faults_.fail(storage::block_body_path(config_.storage.blocks_dir, kReadBlock),
              storage::test::ReadFaults::At::open, EMFILE);
  test::StderrCapture err;
  test::RecordingSession recorder;
  handler_->handle_read_batch(recorder.request(), batch_request("b", items(1)), new_state());
  const std::vector<json> replies = until(recorder, "read_batch_complete");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["action"], "read_batch_item_error");
  EXPECT_EQ(replies[1]["error"], "IO_ERROR");
  EXPECT_NE(err.wait_for("Too many open files").find("block_store: read"), std::string::npos);
}

TEST_F(ReadBatchHandlerTest, BlocklistedItemRefusesTheWholeBatch) {
  config_.system.enforcement_mode = "enforce";
  enforcement_ = test::enforcement_state_with_entries();
  start_handler();
  const auto state = new_state();
  test::RecordingSession recorder;
  const json requests = {{{"request_id", "r1"}, {"block_id", test::kFreeId}},
                         {{"request_id", "r2"}, {"block_id", test::kFreeId}},
                         {{"request_id", "r3"}, {"block_id", test::kBlockedId}}};
  handler_->handle_read_batch(recorder.request(), batch_request("b", requests), state);
  const std::vector<json> replies = recorder.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["error"]["code"], "STORAGE_NETWORK_BLOCKLISTED");
  EXPECT_EQ(replies[0]["block_id"], test::kBlockedId);
  EXPECT_EQ(replies[0]["request_id"], "r3");
  EXPECT_EQ(replies[0]["batch_id"], "b");
  EXPECT_EQ(test::open_read_batches(*state), 0u);
  EXPECT_EQ(nonce_checks(), 0u);
}

TEST_F(ReadBatchHandlerTest, BatchIdIsTakenForTheConnectionsLife) {
  start_handler();
  const auto state = new_state();
  test::RecordingSession first;
  handler_->handle_read_batch(first.request(), batch_request("b", items(1)), state);
  until(first, "read_batch_complete");

  json reused = batch_request("b", nullptr);
  reused.erase("requests");
  test::RecordingSession second;
  handler_->handle_read_batch(second.request(), reused, state);
  EXPECT_EQ(second.wait_reply()["error"]["code"], "CONFLICT");
  EXPECT_EQ(second.wait_reply()["batch_id"], "b");

  test::RecordingSession other_connection;
  handler_->handle_read_batch(other_connection.request(), batch_request("b", items(1)),
                              new_state());
  EXPECT_EQ(other_connection.wait_reply()["action"], "read_batch_ready");
  until(other_connection, "read_batch_complete");
}

// An open batch holds one of the connection's stream slots and its item's
// body; both go back when the batch completes.
TEST_F(ReadBatchHandlerTest, OpenBatchesAndTheirBodiesCountOnTheBudget) {
  config_.limits.max_chunk_data_bytes = 1000;
  start_handler();
  write_block(kReadBlock, 20000);
  SessionBudgetLimits limits;
  limits.max_open_streams = 1;
  const auto state = new_state(limits);

  test::RecordingSession open;
  handler_->handle_read_batch(open.request(), batch_request("open", items(1)), state);
  until(open, "read_batch_item_begin");
  EXPECT_EQ(state->budget->usage().open_streams, 1u);
  EXPECT_EQ(state->budget->usage().buffered_bytes, 20000u);

  test::RecordingSession refused;
  handler_->handle_read_batch(refused.request(), batch_request("second", items(1)), state);
  EXPECT_EQ(refused.wait_reply()["error"]["code"], "BATCH_LIMIT_EXCEEDED");
  EXPECT_EQ(refused.wait_reply()["error"]["details"],
            json({{"reason", "too many open streams"}, {"max", 1}}));

  // Acknowledges each frame once it was sent, as a client would.
  for (std::uint64_t end = 1000; end <= 20000; end += 1000) {
    open.wait_binaries(end / 1000);
    handler_->handle_read_batch_ack(open.request(),
                                    {{"batch_id", "open"}, {"item_id", "r0"}, {"next_offset", end}},
                                    state);
  }
  until(open, "read_batch_complete");
  EXPECT_EQ(open.binaries().size(), 20u);
  EXPECT_EQ(state->budget->usage().open_streams, 0u);
  EXPECT_EQ(state->budget->usage().buffered_bytes, 0u);
  // The finished batch keeps its id but no longer its slot.
  test::RecordingSession again;
  handler_->handle_read_batch(again.request(), batch_request("third", items(1, "ffffffffffffffff")),
                              state);
  EXPECT_EQ(again.wait_reply()["action"], "read_batch_ready");
  until(again, "read_batch_complete");
}

// A finished batch leaves the connection's state and only its id stays
// taken, whether it completed or its nonce was refused.
TEST_F(ReadBatchHandlerTest, FinishedBatchKeepsOnlyItsId) {
  start_handler();
  const auto state = new_state();
  test::RecordingSession completed;
  handler_->handle_read_batch(completed.request(), batch_request("done", items(3)), state);
  until(completed, "read_batch_complete");
  relay().script("/wallet/nonce/verify", qel::test::ScriptedAnswer::error(403, "NONCE_EXPIRED", ""));
  test::RecordingSession refused;
  handler_->handle_read_batch(refused.request(), batch_request("refused", items(1)), state);
  // The refusal is the request's one answer, in place of its ready reply.
  const json refusal = refused.wait_reply();
  EXPECT_EQ(refusal["action"], "read_batch") << refusal;
  EXPECT_EQ(refusal["error"]["code"], "NONCE_INVALID") << refusal;
  // The record goes right after the last message, on the thread that sent it.
  EXPECT_TRUE(qel::test::eventually([&] { return test::open_read_batches(*state) == 0; }));
  for (const char* id : {"done", "refused"}) {
    test::RecordingSession again;
    handler_->handle_read_batch(again.request(), batch_request(id, items(1)), state);
    EXPECT_EQ(again.wait_reply()["error"]["code"], "CONFLICT") << id;
  }
}

// A body is data waiting to go out: one that does not fit the connection's
// outgoing byte bound closes the connection instead of being held.
TEST_F(ReadBatchHandlerTest, BodyOverTheOutboundBoundClosesTheConnection) {
  start_handler();
  write_block(kReadBlock, 5000);
  auto account = std::make_shared<transport::OutboundAccount>(4000);
  test::RecordingSession recorder(account, test::RecordingSession::Sent::queued);
  handler_->handle_read_batch(recorder.request(), batch_request("b", items(2)), new_state());
  EXPECT_EQ(recorder.wait_reply()["action"], "read_batch_ready");
  // The ready reply is still counted (this session never writes), so the
  // body cannot be taken as the only thing held.
  EXPECT_TRUE(qel::test::eventually([&] { return !recorder.session()->accepting(); }));
  EXPECT_EQ(recorder.texts().size(), 1u);
  EXPECT_TRUE(recorder.binaries().empty());
  EXPECT_LT(account->held(), 4000u);
}

TEST_F(ReadBatchHandlerTest, BodyOverTheBufferedBudgetFailsOnlyItsItem) {
  start_handler();
  write_block(kReadBlock, 5000);
  SessionBudgetLimits limits;
  limits.max_buffered_bytes = 4000;
  test::RecordingSession recorder;
  handler_->handle_read_batch(recorder.request(), batch_request("b", items(1)), new_state(limits));
  const std::vector<json> replies = until(recorder, "read_batch_complete");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["action"], "read_batch_item_error");
  EXPECT_EQ(replies[1]["error"], "BATCH_LIMIT_EXCEEDED");
  EXPECT_TRUE(recorder.binaries().empty());
}

// The node's buffered budget shared by clients: bodies past a client's
// share wait for room instead of failing, and a batch that holds room
// others need without acknowledging its frames is ended.
class ReadBatchNodeShareTest : public ReadBatchHandlerTest {
 protected:
  using Holder = ClientBufferBudget::Holder;
  static constexpr ClientBufferBudget::Kind kYielding = ClientBufferBudget::Kind::yielding;

  std::shared_ptr<SessionState> state_on_node(const std::string& connection) {
    return std::make_shared<SessionState>(
        connection, "127.0.0.1",
        std::make_shared<SessionBudget>(SessionBudgetLimits{}, NodeBudgets{node_, nullptr},
                                        Holder{"127.0.0.1", connection}));
  }

  std::shared_ptr<ClientBufferBudget> node_ = std::make_shared<ClientBufferBudget>(20000);
};

TEST_F(ReadBatchNodeShareTest, BodyPastItsClientsShareWaitsForRoomThenBegins) {
  start_handler();
  write_block(kReadBlock, 5000);
  // The client's other connection holds its whole share of the bodies' half.
  const Holder other{"127.0.0.1", "other"};
  ASSERT_TRUE(node_->try_reserve(other, 10000, kYielding));

  test::RecordingSession recorder;
  const auto state = state_on_node("s");
  handler_->handle_read_batch(recorder.request(), batch_request("b", items(1)), state);
  EXPECT_EQ(recorder.wait_reply()["action"], "read_batch_ready");
  // Waiting: counted among its client's demands, nothing begun or failed.
  EXPECT_TRUE(qel::test::eventually([&] { return node_->needed_by_others(other); }));
  EXPECT_EQ(recorder.texts().size(), 1u);

  node_->release(other, 10000, kYielding);
  const std::vector<json> replies = until(recorder, "read_batch_item_begin");
  EXPECT_EQ(replies.back()["action"], "read_batch_item_begin");
  EXPECT_EQ(node_->held_by("127.0.0.1"), 5000u);
}

TEST_F(ReadBatchNodeShareTest, UnacknowledgedBatchIsEndedOnlyWhileOthersNeedTheRoom) {
  config_.limits.max_chunk_data_bytes = 1000;
  config_.limits.ws_write_timeout_ms = 300;
  start_handler();
  write_block(kReadBlock, 15000);
  test::RecordingSession recorder;
  const auto state = state_on_node("s");
  handler_->handle_read_batch(recorder.request(), batch_request("b", items(1)), state);
  recorder.wait_binaries(8);  // the window is full; no acknowledgement comes

  // Nobody else asks: it may wait on past the deadline.
  test::StderrCapture captured;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(captured.text().find("read_batch[b]"), std::string::npos);

  const std::unique_ptr<ClientBufferBudget::Wait> waiting =
      node_->wait(Holder{"10.0.0.2", "honest"}, 15000);
  // Its connection is closed (the line says so first).
  EXPECT_TRUE(qel::test::eventually(
      [&] { return captured.text().find("read_batch[b] on ") != std::string::npos; }));
}

// A store whose queue is full refuses every job at once, inside the call.
TEST_F(ReadBatchHandlerTest, StoreRefusalIsServiceUnavailableInBothModes) {
  for (const bool streaming : {false, true}) {
    config_.storage.streaming_read_fast_path = streaming;
    start_handler(0);
    test::RecordingSession recorder;
    handler_->handle_read_batch(recorder.request(), batch_request("b", items(2)), new_state());
    const std::vector<json> replies = until(recorder, "read_batch_complete");
    ASSERT_EQ(replies.size(), 4u) << streaming;
    for (const std::size_t item : {1u, 2u}) {
      EXPECT_EQ(replies[item]["action"], "read_batch_item_error") << streaming;
      EXPECT_EQ(replies[item]["error"], "SERVICE_UNAVAILABLE") << streaming;
    }
  }
}

}  // namespace
}  // namespace qel::business
