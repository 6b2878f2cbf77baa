#pragma once

// One write batch opened with "binary_chunks" on a connection: its items as
// "write_batch" declared them and what "QELW" frames brought so far. Lives
// in the connection's SessionState from "write_batch" until
// "write_batch_finish" takes it out; from then on the finish step owns it.
//
// The record owns what the batch holds: its staging directory (removed with
// every file still in it when the last owner goes) and its share of the
// connection's budget (given back the same way). So erasing it from the
// session state (connection close, stale pruning) releases everything.
// It never holds a session pointer.
//
// Not thread-safe: opening, chunk intake and the move-out all run on the
// connection's strand; after the move-out only the finish step touches it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "business/session_budget.h"
#include "business/write_batch_staging.h"
#include "storage/storage_records.h"

namespace qel::business {

// The commit options an item names ("write_full", linear).
struct WriteItemFields {
  std::optional<std::uint64_t> expected_size;
  std::string base_head_hash;
  std::uint64_t lease_epoch = 0;
  std::string fencing_token;
  std::string replication_policy = "strict";
  nlohmann::json billing;  // used only when an object
};

struct WriteBatchStream {
  struct Item {
    std::string item_id;  // the entry's "request_id"; unique within the batch
    std::string block_id;
    std::string nonce_id;
    std::string signature;
    std::string auth_kind;
    std::string crypto_profile = "qel-pq-v1";
    std::uint64_t bytes = 0;  // declared body length
    std::string consistency_mode = "linear";
    WriteItemFields fields;
    // Staged items keep their body in the staging file of slot
    // `staging_index`; the others in `data`.
    bool staged = false;
    std::size_t staging_index = 0;
    storage::Bytes data;
    // Bytes that arrived in order, also past `bytes`; only the first
    // `bytes` of them are kept.
    std::uint64_t received = 0;
    // An out-of-order frame or a failed staging write; never cleared.
    bool failed = false;
  };

  std::string batch_id;
  std::string protocol = "v3";
  std::string transfer = "binary_chunks";
  // In request order; ids are unique (a batch repeating one is refused).
  std::vector<Item> items;
  std::unordered_map<std::string, std::size_t> item_index;  // item id -> slot
  // The first frame that named no item of the batch (or a malformed one
  // naming none): an entry of the finish's refusal, which it fails. Later
  // ones are answered only.
  std::optional<nlohmann::json> stray_frame;
  // When the stream was opened; stale streams are pruned by this time.
  std::chrono::steady_clock::time_point created_at{};
  // Null when the batch keeps its items in memory.
  std::shared_ptr<WriteBatchStaging> staging;
  // The open batch, its items' declared bytes (buffered or staged).
  BudgetClaim claim;

  Item* find_item(const std::string& item_id) {
    const auto found = item_index.find(item_id);
    return found == item_index.end() ? nullptr : &items[found->second];
  }
};

}  // namespace qel::business
