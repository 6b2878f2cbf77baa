#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "business/reply_text.h"
#include "storage/block_store.h"
#include "storage/storage_config.h"
#include "business/request.h"

namespace qel::business {

// The sync actions that read the replication journal under
// <data_dir>/sync directly: what this node knows of one commit (its commit
// record, outbox record and quorum acknowledgement file) and a page of its
// outbox records. Files are named only by commit ids of 64 lowercase hex
// characters; nothing here writes.
//
// Made once by the sync handler and alive for the whole process; the
// configuration section and the store must outlive it. The commit status is
// read on the connection's strand (three small files); the outbox walk runs
// as a background job of the store, admitted against its queue like any
// other, so a large outbox does not hold an I/O thread; its reply is sent
// from the job's completion on an I/O thread.
class SyncJournal {
 public:
  // The most records one outbox pull returns, whatever "limit" asks.
  static constexpr std::uint64_t kMaxOutboxRecords = 1000;
  // The most directory entries one outbox pull looks at.
  static constexpr std::size_t kMaxOutboxEntries = 20000;

  // No reply is built past `max_reply_bytes`.
  SyncJournal(const StorageConfig& storage, std::string node_id, storage::BlockStore& store,
              std::size_t max_reply_bytes = kPeerMessageLimit);
  SyncJournal(const SyncJournal&) = delete;
  SyncJournal& operator=(const SyncJournal&) = delete;

  // "commit_id": empty is INVALID_INPUT "missing commit_id", one that is not
  // 64 lowercase hex characters INVALID_INPUT "invalid commit_id". Missing or
  // unreadable files read as "unknown", "none" and a null "quorum". A
  // journal file longer than the reply limit is not read, and a reply that
  // would pass it is not sent: both answer PAYLOAD_TOO_LARGE.
  void handle_sync_commit_status(std::shared_ptr<Request> session,
                                 const nlohmann::json& request);
  // Up to "limit" (default 100, at most kMaxOutboxRecords) outbox records in
  // the directory's order. A missing outbox is an empty page; one that
  // exists but cannot be listed is IO_ERROR; a store queue that is full,
  // SERVICE_UNAVAILABLE; a page whose records would make the reply longer
  // than the limit is PAYLOAD_TOO_LARGE with "records_that_fit" (the
  // "limit" to ask for instead).
  void handle_sync_outbox_pull(std::shared_ptr<Request> session,
                               const nlohmann::json& request);

  struct OutboxPage {
    bool ok = true;
    std::string error;  // what failed, when not ok
    // Set when the next record would have taken the items past max_bytes;
    // the items are then dropped and `fitting` tells how many there were.
    bool too_large = false;
    std::size_t fitting = 0;
    nlohmann::json items = nlohmann::json::array();
  };
  // The ".json" regular files of `dir` that hold a JSON object, in listing
  // order, until `limit` are collected (after the first file read when
  // `limit` is 0) or `max_entries` entries were looked at. The items never
  // take more than `max_bytes` as compact JSON (a comma after each), and no
  // file longer than that is read. Never throws.
  static OutboxPage collect_outbox(const std::filesystem::path& dir, std::uint64_t limit,
                                   std::size_t max_entries,
                                   std::size_t max_bytes = kPeerMessageLimit);

 private:
  // Set at construction.
  const StorageConfig& storage_;
  const std::string node_id_;
  storage::BlockStore& store_;
  const std::size_t max_reply_bytes_;
};

}  // namespace qel::business
