// The lease fence at the client door, through the real node: a write, an
// append stream, an append batch and both kinds of write batch item, each on
// a block a client wrote under lease epoch 5. A stale lease is answered
// FENCING_TOKEN_EXPIRED with the block's and the request's epochs and the
// block keeps its bytes; a change without a lease keeps the block's epoch,
// a later one is taken and fences the one before it. A lease epoch above
// 2^63-1 is refused the same way at every door, naming the bound.

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/block_layout.h"
#include "storage/sync_records.h"
#include "tests/e2e/append_client.h"
#include "tests/e2e/batch_client.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using nlohmann::json;

// What a door was answered: an empty code when the change was applied, else
// the refusal's code and details.
struct Answer {
  std::string code;
  json details;
};

Answer from_reply(const json& reply, const char* done_action) {
  if (reply.value("action", "") == done_action && reply.value("status", "") == "ok") return {};
  if (!reply.is_object() || !reply.contains("error")) return {"no answer", reply};
  return {reply["error"].value("code", ""), reply["error"].value("details", json())};
}

// One write batch item: its entry's error and "error_details".
Answer from_item(const json& reply, const std::string& item_id) {
  if (reply.value("status", "") != "ok") return {"no answer", reply};
  const json entry = result_for(reply, item_id);
  if (entry.value("success", false)) return {};
  return {entry.value("error", ""), entry.value("error_details", json())};
}

json with_epoch(json request, std::uint64_t epoch) {
  if (epoch != 0) request["lease_epoch"] = epoch;
  return request;
}

class ClientLeaseFence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(node_.start(), "");
    ASSERT_EQ(batches_.connect(node_.ws_port()), "");
    ASSERT_EQ(appends_.connect(node_.ws_port()), "");
  }

 public:
  // The doors, each one change of `block_id` under `epoch` (0: none).

  Answer write(const std::string& block_id, const std::string& body, std::uint64_t epoch) {
    return from_reply(batches_.call(with_epoch({{"action", "write"},
                                                {"protocol", "v3"},
                                                {"block_id", block_id},
                                                {"nonce_id", "block-nonce"},
                                                {"signature", kBatchSignature},
                                                {"auth", {{"kind", "block_sig"}}},
                                                {"data_b64", to_base64(body)}},
                                               epoch)),
                      "write");
  }

  Answer append_stream(const std::string& block_id, const std::string& bytes,
                       std::uint64_t epoch) {
    const std::string batch_id = "stream-" + std::to_string(++serial_);
    const json ready = appends_.call(with_epoch({{"action", "append_entries"},
                                                 {"protocol", "v3"},
                                                 {"block_id", block_id},
                                                 {"batch_id", batch_id},
                                                 {"nonce_id", "wallet-nonce"},
                                                 {"bytes", bytes.size()}},
                                                epoch));
    if (ready.value("action", "") != "append_ready") return from_reply(ready, "append_ready");
    appends_.send_append_chunk(block_id, 0, bytes);
    return from_reply(appends_.call({{"action", "append_finish"},
                                     {"protocol", "v3"},
                                     {"block_id", block_id},
                                     {"batch_id", batch_id}}),
                      "append_complete");
  }

  Answer append_batch(const std::string& block_id, const std::string& bytes,
                      std::uint64_t epoch) {
    const std::string batch_id = "batch-" + std::to_string(++serial_);
    const json ready = appends_.call({{"action", "append_batch"},
                                      {"protocol", "v3"},
                                      {"batch_id", batch_id},
                                      {"nonce_id", "wallet-nonce"},
                                      {"blocks", {with_epoch({{"block_id", block_id}}, epoch)}},
                                      {"records_count", 1}});
    if (ready.value("action", "") != "append_batch_ready") {
      return from_reply(ready, "append_batch_ready");
    }
    appends_.send_record_chunk(batch_id, "1", 0, bytes);
    return from_reply(
        appends_.call({{"action", "append_batch_finish"}, {"protocol", "v3"}, {"batch_id", batch_id}}),
        "append_batch_complete");
  }

  Answer inline_item(const std::string& block_id, const std::string& body, std::uint64_t epoch) {
    const std::string batch_id = "inline-" + std::to_string(++serial_);
    return from_item(batches_.call(write_batch(
                         batch_id, "json_b64", {with_epoch(json_entry("i", block_id, body), epoch)})),
                     "i");
  }

  Answer binary_item(const std::string& block_id, const std::string& body, std::uint64_t epoch) {
    const std::string batch_id = "binary-" + std::to_string(++serial_);
    const json ready = batches_.call(write_batch(
        batch_id, "binary_chunks", {with_epoch(binary_entry("i", block_id, body.size()), epoch)}));
    if (ready.value("action", "") != "write_batch_ready") return from_reply(ready, "");
    batches_.send_body(batch_id, "i", body);
    return from_item(batches_.call(finish_batch(batch_id)), "i");
  }

 protected:
  // The lease epoch the block's manifest holds on disk.
  json stored_epoch(const std::string& block_id) {
    const auto manifest = storage::read_json_object_file(
        storage::manifest_path(storage::block_body_path(node_.blocks_dir(), block_id)));
    return manifest ? (*manifest)["lease_epoch"] : json();
  }

  NodeProcess node_{QEL_BIN_DIR};
  BatchClient batches_;
  AppendClient appends_;
  int serial_ = 0;
};

TEST_F(ClientLeaseFence, StaleLeaseIsRefusedAtEveryDoor) {
  using Change = std::function<Answer(ClientLeaseFence&, const std::string& block_id,
                                      const std::string& bytes, std::uint64_t epoch)>;
  const struct {
    const char* name;
    const char* block_id;
    bool appends;  // the change adds to the body rather than replacing it
    Change change;
  } doors[] = {
      {"write", "c1c2c3c4c5c6c701", false, &ClientLeaseFence::write},
      {"append_entries", "c1c2c3c4c5c6c702", true, &ClientLeaseFence::append_stream},
      {"append_batch", "c1c2c3c4c5c6c703", true, &ClientLeaseFence::append_batch},
      {"write_batch json_b64", "c1c2c3c4c5c6c704", false, &ClientLeaseFence::inline_item},
      {"write_batch binary_chunks", "c1c2c3c4c5c6c705", false, &ClientLeaseFence::binary_item},
  };
  // One after the other on each block: the epoch the request names, and the
  // block's epoch after it (0: refused, the block at `fenced_by`). An epoch
  // above 2^63-1, which peers would never take, is refused at the door.
  constexpr std::uint64_t kTop = (std::uint64_t{1} << 63) - 1;
  constexpr const char* kStale = "fencing_token_expired";
  constexpr const char* kOutOfRange = "lease_epoch_out_of_range";
  const struct {
    std::uint64_t request;
    std::uint64_t after;
    std::uint64_t fenced_by;
    const char* reason;
  } steps[] = {{3, 0, 5, kStale},
               {0, 5, 0, nullptr},
               {4, 0, 5, kStale},
               {5, 5, 0, nullptr},
               {7, 7, 0, nullptr},
               {5, 0, 7, kStale},
               {kTop + 1, 0, 7, kOutOfRange},
               {~std::uint64_t{0}, 0, 7, kOutOfRange},
               {kTop, kTop, 0, nullptr}};

  for (const auto& door : doors) {
    ASSERT_TRUE(write(door.block_id, "seed", 5).code.empty()) << door.name;
    std::string body = "seed";
    int index = 0;
    for (const auto& step : steps) {
      const std::string bytes = "/" + std::to_string(index++);
      SCOPED_TRACE(std::string(door.name) + " lease_epoch " + std::to_string(step.request));
      const Answer answer = door.change(*this, door.block_id, bytes, step.request);
      if (step.after == 0) {
        EXPECT_EQ(answer.code, "FENCING_TOKEN_EXPIRED") << answer.details;
        ASSERT_TRUE(answer.details.is_object()) << answer.details;
        EXPECT_EQ(answer.details["reason"], step.reason);
        EXPECT_EQ(answer.details["current_lease_epoch"], step.fenced_by);
        EXPECT_EQ(answer.details["commit_lease_epoch"], step.request);
        if (std::string(step.reason) == kOutOfRange) {
          EXPECT_EQ(answer.details["max_lease_epoch"], kTop);
        }
        EXPECT_EQ(stored_epoch(door.block_id), step.fenced_by);
      } else {
        EXPECT_EQ(answer.code, "") << answer.details;
        body = door.appends ? body + bytes : bytes;
        EXPECT_EQ(stored_epoch(door.block_id), step.after);
      }
      EXPECT_EQ(batches_.read_block(door.block_id), body);
    }
  }
}

}  // namespace
}  // namespace qel::test
