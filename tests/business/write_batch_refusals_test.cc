// How write batches refuse what they must not write: entries the blocklist
// refuses, billing that fails its checks, a finish that runs
// out of time, and an exception that escapes an inline batch's preparation.

#include <future>
#include <stdexcept>

#include "business/json_b64_write_batch.h"
#include "tests/business/enforcement_fixture.h"
#include "tests/business/write_batch_fixture.h"

namespace qel::business::test {
namespace {

using nlohmann::json;

constexpr const char* kFreeBlock = "0123456789abcdef";

// Billing that names no wallet ids: refused before any relay call.
const json kBillingWithoutWallets = {{"nonce_id", "bill-1"}};

class BatchBlocklist : public WriteBatchFixture {
 protected:
  void SetUp() override {
    WriteBatchFixture::SetUp();
    config_.system.enforcement_mode = "enforce";
    enforcement_ = enforcement_state_with_entries();
  }
};

TEST_F(BatchBlocklist, BinaryEntryOfARefusedBlockEndsTheOpening) {
  const struct {
    const char* block_id;
    const char* code;
    bool tombstone;
  } cases[] = {
      {kBlockedId, "STORAGE_NETWORK_BLOCKLISTED", false},
      {kTombstonedId, "STORAGE_DELETE_TOMBSTONE_ACTIVE", true},
  };
  start();
  for (const auto& c : cases) {
    const json reply = call(batch_request(
        "b1", "binary_chunks", {binary_entry("ok", kFreeBlock, 1), binary_entry("x", c.block_id, 1)}));
    EXPECT_EQ(reply["status"], "error") << c.block_id;
    EXPECT_EQ(reply["action"], "write_batch") << c.block_id;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.block_id;
    EXPECT_EQ(reply["block_id"], c.block_id);
    EXPECT_EQ(reply["request_id"], "x");
    EXPECT_EQ(reply["batch_id"], "b1");
    EXPECT_EQ(reply["error"]["details"]["enforcement_mode"], "enforce");
    EXPECT_EQ(reply["error"]["details"]["physical_delete_required"], c.tombstone);
    // No batch was opened: its id is free and nothing is held.
    EXPECT_EQ(finish("b1")["error"]["code"], "BATCH_NOT_FOUND") << c.block_id;
    EXPECT_EQ(state_->budget->usage().open_streams, 0u);
  }
  EXPECT_TRUE(relay().requests().empty());
}

TEST_F(BatchBlocklist, InlineEntryOfARefusedBlockIsAnEnvelope) {
  const struct {
    const char* block_id;
    const char* code;
    const char* reason;
  } cases[] = {
      {kBlockedId, "STORAGE_NETWORK_BLOCKLISTED", "ABUSE"},
      {kTombstonedId, "STORAGE_DELETE_TOMBSTONE_ACTIVE", "LEGAL"},
  };
  start();
  for (const auto& c : cases) {
    const json reply = call(batch_request(
        "j1", "json_b64", {json_entry("ok", kFreeBlock, "a"), json_entry("x", c.block_id, "b")}));
    EXPECT_EQ(reply["action"], "write_batch_complete") << c.block_id;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.block_id;
    const json& details = reply["error_details"];
    EXPECT_EQ(details["reason"], c.reason) << c.block_id;
    EXPECT_EQ(details["item_id"], "x");
    EXPECT_EQ(details["block_id"], c.block_id);
    EXPECT_EQ(details["enforcement_mode"], "enforce");
  }
  EXPECT_TRUE(relay().requests().empty());
  EXPECT_EQ(stored_body(kFreeBlock), "");
}

// Billing is checked item by item with the rest of the item, when the batch
// opens (binary) or at the request (inline); the first refused item ends the
// batch before the relay is asked, naming the item.
TEST_F(WriteBatchFixture, BillingRefusalsEndTheBatchBeforeTheRelay) {
  config_.storage.streaming_write_fast_path = true;
  start();
  json binary_item = binary_entry("x", kFreeBlock, 2);
  binary_item["billing"] = kBillingWithoutWallets;
  json inline_item = json_entry("x", kFreeBlock, "ab");
  inline_item["billing"] = kBillingWithoutWallets;

  const struct {
    const char* name;
    json reply;
    const char* action;
  } cases[] = {
      {"binary opening",
       call(batch_request("b1", "binary_chunks",
                          {binary_entry("ok", "fedcba9876543210", 1), binary_item})),
       "write_batch"},
      {"inline", call(batch_request("j1", "json_b64",
                                    {json_entry("ok", "fedcba9876543210", "1"), inline_item})),
       "write_batch_complete"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply["action"], c.action) << c.name;
    EXPECT_EQ(c.reply["error"]["code"], "INVALID_INPUT") << c.name;
    const json& details = c.reply["error"]["details"];
    EXPECT_EQ(details["reason"], "invalid_billing_wallet_ids") << c.name;
    EXPECT_EQ(details["retryable_reason"], "client_must_send_32_alnum_wallet_ids") << c.name;
    EXPECT_EQ(details["item_index"], 1) << c.name;
    EXPECT_EQ(details["item_id"], "x") << c.name;
    EXPECT_EQ(details["block_id"], kFreeBlock) << c.name;
    EXPECT_EQ(details["wallet_id_valid"], false) << c.name;
  }
  EXPECT_EQ(finish("b1")["error"]["code"], "BATCH_NOT_FOUND");
  EXPECT_TRUE(relay().requests().empty());
  EXPECT_TRUE(wait_staging_cleared());
  EXPECT_EQ(stored_body(kFreeBlock), "");
  EXPECT_EQ(state_->budget->usage().open_streams, 0u);
}

// A store that cannot take the writes in time: the finish timer answers,
// once, and says how far the batch got.
TEST_F(WriteBatchFixture, InlineBatchTimeoutAnswersServiceUnavailable) {
  config_.relay.read_timeout_ms = 1000;  // the relay answers; the timer runs 6 s
  config_.relay.max_retries = 0;
  start();
  // Both pool threads wait until the reply is in: the writes cannot run.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) boost::asio::post(pool_, [released] { released.wait(); });

  const json reply = call(batch_request("j1", "json_b64", {json_entry("x", kFreeBlock, "abc")}));
  release.set_value();
  EXPECT_EQ(reply["action"], "write_batch_complete");
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["error"]["code"], "SERVICE_UNAVAILABLE");
  const json& details = reply["error_details"];
  EXPECT_EQ(details["reason"], "write_batch_json_b64_timeout");
  EXPECT_EQ(details["phase"], "commit");
  EXPECT_EQ(details["retryable"], true);
  EXPECT_EQ(details["retryable_reason"], "timeout_before_write_batch_complete");
  EXPECT_EQ(details["timeout_ms"], 6000);
  EXPECT_EQ(details["pending_items"], 1);
  EXPECT_EQ(details["bytes"], 3);
  EXPECT_FALSE(details.contains("items"));
}

TEST(InlineBatchPrepareFailure, NamesAStandardExceptionAndAnswersAnyOther) {
  const struct {
    const char* name;
    std::exception_ptr error;
    std::string log_line;
    json details;
  } cases[] = {
      {"standard", std::make_exception_ptr(std::runtime_error("boom")),
       "write_batch json_b64 exception batch_id=j1 message=boom",
       {{"reason", "write_batch_json_b64_exception"},
        {"phase", "prepare"},
        {"retryable", true},
        {"message", "boom"}}},
      {"other", std::make_exception_ptr(42), "write_batch json_b64 unknown exception batch_id=j1",
       {{"reason", "write_batch_json_b64_unknown_exception"},
        {"phase", "prepare"},
        {"retryable", true}}},
  };
  for (const auto& c : cases) {
    const PrepareFailure failure = describe_prepare_exception("j1", c.error);
    EXPECT_EQ(failure.log_line, c.log_line) << c.name;
    EXPECT_EQ(failure.details, c.details) << c.name;
  }
}

}  // namespace
}  // namespace qel::business::test
