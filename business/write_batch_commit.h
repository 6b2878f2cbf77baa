#pragma once

// The part of a write batch that follows its checks, shared by both
// transfer modes: the relay validation of every item under the finish
// timer, then one store write per item (all handed over in one pass, each
// started in its turn on its block: see BlockChangeOrder), the
// commit quorum wait of each written item and its result entry, until the
// one final reply of the batch's WriteBatchCompletion.
//
// Held by shared pointer by the relay callback and every store and quorum
// callback; it owns the items' bodies (in memory or as staging slots) and
// the staging directory, released when the last callback lets go. Runs on
// any I/O thread; the relay callback alone hands items over, and only after
// winning the commit phase. An item's store call starts when its turn
// comes: at once, or on the thread whose store answer ended the turn before.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "business/block_change_order.h"
#include "business/write_batch_completion.h"
#include "business/write_batch_staging.h"
#include "business/write_batch_stream.h"
#include "relay/relay_result.h"
#include "storage/storage_config.h"
#include "storage/storage_records.h"
#include "storage/storage_sync_config.h"
#include "system/system_config.h"

namespace qel::relay {
class RelayClient;
}
namespace qel::storage {
class BlockStore;
}

namespace qel::business {

// One item ready to be written once the relay agrees.
struct PendingItemWrite {
  std::string item_id;
  std::string block_id;
  storage::Bytes data;  // the body, unless staged
  bool staged = false;
  std::size_t staging_index = 0;
  std::uint64_t expected_bytes = 0;  // a staged file's size
  storage::CommitOptions options;
  // The item's place among the connection's changes to the block.
  std::shared_ptr<BlockChangeOrder::Turn> turn;
};

// The commit option fields of one batch entry, binary or inline.
WriteItemFields read_write_item_fields(const nlohmann::json& entry);
// The commit options of one batch item ("write_full", linear).
storage::CommitOptions write_item_options(const WriteItemFields& fields,
                                          const std::string& origin_node_id);

// What the commit uses of the node, all alive for the whole process.
struct WriteBatchServices {
  boost::asio::io_context& io_ctx;
  relay::RelayClient& relay_client;
  storage::BlockStore& store;
  const StorageConfig& storage;
  const StorageSyncConfig& storage_sync;  // the commit quorum wait
  const SystemConfig& system;             // the blocklist gate
  bool relay_batch_validate = false;
  std::uint32_t finish_timer_ms = 5000;
};

class WriteBatchCommit : public std::enable_shared_from_this<WriteBatchCommit> {
 public:
  // Made on the connection's strand as the batch's last request arrives:
  // each item takes its turn on its block from `change_order` (the
  // connection's), in item order, so an item is stored after every change
  // the connection sent to the block before it, and before any sent after.
  WriteBatchCommit(const WriteBatchServices& services,
                   std::shared_ptr<WriteBatchCompletion> completion,
                   std::vector<PendingItemWrite> writes,
                   std::shared_ptr<WriteBatchStaging> staging, nlohmann::json billing_diag,
                   BlockChangeOrder& change_order);
  WriteBatchCommit(const WriteBatchCommit&) = delete;
  WriteBatchCommit& operator=(const WriteBatchCommit&) = delete;

  // Arms the finish timer and starts the relay validation of `relay_body`
  // ({"protocol", "items"}). Returns at once.
  void start(nlohmann::json relay_body);

 private:
  void on_validated(const relay::RelayResult& result);
  void on_relay_failed(const relay::RelayResult& result);
  void do_commit_pass(const relay::RelayResult& result);
  void do_write(PendingItemWrite& write);
  void on_item_written(const std::string& item_id, const std::string& block_id,
                       const storage::WriteResult& result);

  const WriteBatchServices& services_;
  const std::shared_ptr<WriteBatchCompletion> completion_;
  std::vector<PendingItemWrite> writes_;  // touched only by the relay callback
  const std::shared_ptr<WriteBatchStaging> staging_;
  const nlohmann::json billing_diag_;
};

// The details of a failed relay validation: `billing_diag` with "reason",
// "phase", "retryable" (`relay_decided_nothing`), "retryable_reason"
// (when asked), "relay_error", "relay_error_code", "relay_http_status",
// "items" and "bytes" set over it. Pure.
nlohmann::json relay_failure_details(const nlohmann::json& billing_diag,
                                     const relay::RelayResult& result, std::uint64_t items,
                                     std::uint64_t bytes, bool with_retryable_reason);

}  // namespace qel::business
