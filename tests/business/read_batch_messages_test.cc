// Read batch messages and the rules that choose an item's error code.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "business/read_batch_messages.h"

namespace qel::business {
namespace {

using nlohmann::json;
using protocol::ErrorCode;

// Checks the JSON replies of a batch read and the functions that choose an item's error code. The
// tests pass in plain values, or storage and relay results filled by hand, and compare what comes
// back, so no store or relay runs. Where a function returns an optional code, std::nullopt means
// the item can go on. These names are the protocol, batch id, item id and block id, in the order
// the expected item error below shows.
const ReadItemNames kNames{"v3", "b1", "r1", "0123456789abcdef"};

TEST(ReadBatchReady, NineKeysAndTheChunkRule) {
  // The whole object is compared, so an extra or missing key fails just as a wrong value does. The
  // item limit and the chunk data limit are passed in; the total and in-flight limits are not
  // arguments.
  const json ready = make_read_batch_ready("v3", "b1", 64, 10485760, true);
  EXPECT_EQ(ready, json::parse(R"({"action":"read_batch_ready","protocol":"v3","batch_id":"b1",
      "max_items":64,"max_total_data_bytes":67108864,"binary_chunks_preferred":true,
      "chunk_size":262144,"max_chunk_data_bytes":10485760,"max_in_flight":8})"));
  // The chunk size is the smaller of 262144 and the data limit: 10485760 above gives 262144, while
  // 65536 is used as it is.
  EXPECT_EQ(make_read_batch_ready("v3", "b1", 64, 65536, false)["chunk_size"], 65536);
}

TEST(ReadItemBegin, StreamingFreeBytesNeverBelowZero) {
  storage::BlockInfo info;
  info.exists = true;
  info.size_bytes = 5000;
  info.head_hash = "h";
  info.generation = 3;
  info.sync_status = "dirty";
  const json begin = make_read_item_begin(kNames, info, 4096);
  EXPECT_EQ(begin.size(), 19u);
  // Free bytes are the last argument less the block's size, held at zero. 4096 - 5000 would wrap
  // to a huge number in unsigned arithmetic; 6000 - 5000 below gives 1000.
  EXPECT_EQ(begin["free_bytes"], 0);
  EXPECT_EQ(begin["bytes"], 5000);
  EXPECT_EQ(begin["total_bytes"], 5000);
  EXPECT_EQ(begin["chunk_size"], 262144);
  EXPECT_EQ(begin["entry_set_root"], "");
  EXPECT_EQ(begin["generation"], 3);
  EXPECT_EQ(make_read_item_begin(kNames, info, 6000)["free_bytes"], 1000);

  // The overload for a completed read takes the free bytes from the result with nothing
  // subtracted: 11 stays 11 although the size is 7. Its head hash comes from the manifest, and it
  // has as many keys as the streaming form.
  storage::ReadResult read;
  read.ok = true;
  read.size = 7;
  read.free_bytes = 11;
  read.manifest.head_hash = "m";
  const json buffered = make_read_item_begin(kNames, read);
  EXPECT_EQ(buffered.size(), 19u);
  EXPECT_EQ(buffered["free_bytes"], 11);
  EXPECT_EQ(buffered["head_hash"], "m");
  EXPECT_FALSE(buffered.contains("status"));
}

TEST(ReadItemError, CodeNameAndLocalState) {
  storage::BlockManifest manifest;
  manifest.head_hash = "h";
  manifest.generation = 2;
  // The code shows up twice: by name in "error" and in lower case as the reason. Only the head
  // hash and generation are set here, yet the other local fields must still be present.
  EXPECT_EQ(make_read_item_error(kNames, ErrorCode::CONFLICT, manifest),
            json::parse(R"({"action":"read_batch_item_error","protocol":"v3","batch_id":"b1",
                "item_id":"r1","block_id":"0123456789abcdef","error":"CONFLICT",
                "error_details":{"reason":"conflict"},"local_head_hash":"h","local_content_hash":"","local_state_hash":"",
                "local_generation":2,"sync_status":"ok"})"));
}

TEST(StreamingOpenError, StoreRefusalIsNotAMissingBlock) {
  struct Case {
    const char* name;
    bool ok;
    // Rows with ok set carry INTERNAL_ERROR here, which must not reach the result: the code counts
    // only when the call failed.
    ErrorCode code;
    bool exists;
    const char* sync_status;
    std::optional<ErrorCode> expected;
  };
  // The failure has to be looked at before the existence flag. QueueFull and FailedJob also have
  // exists false, so testing that first would report a busy or failing store as a missing block.
  // An ill-formed id is the one failure here that does become BLOCK_NOT_FOUND. A "dirty" block is
  // still readable.
  const std::vector<Case> cases = {
      {"Readable", true, ErrorCode::INTERNAL_ERROR, true, "dirty", std::nullopt},
      {"Missing", true, ErrorCode::INTERNAL_ERROR, false, "ok", ErrorCode::BLOCK_NOT_FOUND},
      {"QueueFull", false, ErrorCode::SERVICE_UNAVAILABLE, false, "ok",
       ErrorCode::SERVICE_UNAVAILABLE},
      {"FailedJob", false, ErrorCode::IO_ERROR, false, "ok", ErrorCode::IO_ERROR},
      {"IllFormedId", false, ErrorCode::BLOCK_ID_INVALID, false, "ok",
       ErrorCode::BLOCK_NOT_FOUND},
      {"Diverged", true, ErrorCode::INTERNAL_ERROR, true, "conflict", ErrorCode::BLOCK_DIVERGED},
      {"Quarantined", true, ErrorCode::INTERNAL_ERROR, true, "quarantined",
       ErrorCode::BLOCK_QUARANTINED},
  };
  for (const Case& c : cases) {
    storage::BlockInfo info;
    info.ok = c.ok;
    info.code = c.code;
    info.exists = c.exists;
    info.sync_status = c.sync_status;
    EXPECT_EQ(streaming_open_error(info), c.expected) << c.name;
  }
}

TEST(RangeReadError, ABlockChangedUnderTheItemIsAConflict) {
  ReadBatchStream::Item item;
  // The version the item was begun with; each range read is held against both values, since a
  // rewrite can keep the generation and change only the head.
  item.generation = 4;
  item.head_hash = "announced";
  struct Case {
    const char* name;
    bool ok;
    ErrorCode code;
    std::uint64_t generation;
    const char* head_hash;
    std::size_t bytes;
    std::optional<ErrorCode> expected;
  };
  // A successful read must match the generation, the head and the full length, so 999 of 1000
  // bytes is already a conflict. A failed read keeps its own code, except INVALID_INPUT, which
  // here means that the block now ends before the offset and so changed as well.
  const std::vector<Case> cases = {
      {"SameVersion", true, ErrorCode::INTERNAL_ERROR, 4, "announced", 1000, std::nullopt},
      {"Rewritten", true, ErrorCode::INTERNAL_ERROR, 5, "other", 1000, ErrorCode::CONFLICT},
      {"SameGenerationOtherHead", true, ErrorCode::INTERNAL_ERROR, 4, "other", 1000,
       ErrorCode::CONFLICT},
      {"ShrankToTheOffset", true, ErrorCode::INTERNAL_ERROR, 4, "announced", 0,
       ErrorCode::CONFLICT},
      {"ShortRead", true, ErrorCode::INTERNAL_ERROR, 4, "announced", 999, ErrorCode::CONFLICT},
      {"ShrankBelowTheOffset", false, ErrorCode::INVALID_INPUT, 5, "other", 0,
       ErrorCode::CONFLICT},
      {"Deleted", false, ErrorCode::BLOCK_NOT_FOUND, 0, "", 0, ErrorCode::BLOCK_NOT_FOUND},
      {"QueueFull", false, ErrorCode::SERVICE_UNAVAILABLE, 0, "", 0,
       ErrorCode::SERVICE_UNAVAILABLE},
      {"ReadFailed", false, ErrorCode::IO_ERROR, 4, "announced", 0, ErrorCode::IO_ERROR},
  };
  for (const Case& c : cases) {
    storage::ReadRangeResult result;
    result.ok = c.ok;
    result.code = c.code;
    result.manifest.generation = c.generation;
    result.manifest.head_hash = c.head_hash;
    result.data.resize(c.bytes);
    EXPECT_EQ(range_read_error(item, 1000, result), c.expected) << c.name;
  }
}

TEST(ReadBatchNonceRefusal, EveryRelayFailureIsNonceInvalid) {
  struct Case {
    const char* name;
    std::string code;
    std::string message;
    int status;
    // A braced list of pairs that each start with a string becomes a JSON object, which is why the
    // rows can spell the details out in place.
    json details;
  };
  // "http_status" is present only when the status is not 0. Text that is not valid UTF-8 has to be
  // replaced, because nlohmann::json by default throws when it serializes such a string: with
  // status 503 it becomes "HTTP 503", without a status a fixed sentence. Empty text is valid and
  // stays empty.
  const std::vector<Case> cases = {
      {"Refused", "NONCE_EXPIRED", "expired", 403,
       {{"reason", "nonce invalid"}, {"relay_error", "expired"}, {"relay_code", "NONCE_EXPIRED"}, {"http_status", 403}}},
      {"Outage", "NETWORK_ERROR", "connection refused", 0,
       {{"reason", "nonce invalid"}, {"relay_error", "connection refused"}, {"relay_code", "NETWORK_ERROR"}}},
      {"BadTextWithStatus", "RELAY_ERROR", "\xff\xfe", 503,
       {{"reason", "nonce invalid"}, {"relay_error", "HTTP 503"}, {"relay_code", "RELAY_ERROR"}, {"http_status", 503}}},
      {"BadTextWithoutStatus", "NETWORK_ERROR", "\xc3", 0,
       {{"reason", "nonce invalid"}, {"relay_error", "relay returned non-UTF8 error"}, {"relay_code", "NETWORK_ERROR"}}},
      {"EmptyText", "FORBIDDEN", "", 403,
       {{"reason", "nonce invalid"}, {"relay_error", ""}, {"relay_code", "FORBIDDEN"}, {"http_status", 403}}},
  };
  for (const Case& c : cases) {
    relay::RelayResult result;
    result.error_code = c.code;
    result.error_message = c.message;
    result.http_status = c.status;
    const json reply = make_read_batch_nonce_refusal("b1", result);
    EXPECT_EQ(reply["error"]["code"], "NONCE_INVALID") << c.name;
    EXPECT_EQ(reply["error"]["details"], c.details) << c.name;
    EXPECT_EQ(reply["batch_id"], "b1") << c.name;
    EXPECT_EQ(reply["action"], "read_batch") << c.name;
    // The refusal answers the batch as a whole, so it names no block.
    EXPECT_FALSE(reply.contains("block_id")) << c.name;
  }
}

}  // namespace
}  // namespace qel::business
