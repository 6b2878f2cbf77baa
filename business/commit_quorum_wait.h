#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "protocol/error_code.h"
#include "storage/storage_config.h"
#include "storage/storage_records.h"
#include "storage/storage_sync_config.h"
#include "business/request.h"

namespace qel::business {

// How a strict commit quorum wait ended. Test `ok` first: `code` is
// QUORUM_NOT_REACHED when ok is false and INTERNAL_ERROR otherwise.
struct QuorumWaitOutcome {
  bool ok = false;
  // The deadline passed and degraded asynchronous replication was allowed.
  bool accepted = false;
  protocol::ErrorCode code = protocol::ErrorCode::INTERNAL_ERROR;
  nlohmann::json replication;  // the replication report, or null
  nlohmann::json details;      // the timeout report, or null
};

using QuorumWaitCallback = std::function<void(QuorumWaitOutcome)>;

// Interval between two reads of the acknowledgement file.
inline constexpr std::uint32_t kQuorumPollIntervalMs = 50;

// Holds a successful write's reply back until a majority of the cluster
// acknowledged its commit, as recorded by the replication component in
// <data_dir>/sync/quorum_acks/<commit_id>.json.
//
// Without storage_sync.enabled and quorum.strict_enabled, or for a policy
// other than "strict"/"strict_quorum", and for a cluster of one, the
// completion runs at once on the calling thread before this returns. So may
// a quorum found by the first poll, or a timeout of 0. Otherwise the file is
// read every 50 ms on a steady timer of io_ctx until the quorum shows or
// quorum.write_timeout_ms passes; the completion then runs on an I/O thread.
// It runs exactly once, unless io_ctx stops first (then never). The wait
// keeps itself, the completion and what it captures alive until then.
// io_ctx, storage_sync and storage must outlive the wait.
void wait_for_commit_quorum(boost::asio::io_context& io_ctx, const StorageSyncConfig& storage_sync,
                            const StorageConfig& storage,
                            storage::CommitInfo commit, QuorumWaitCallback completion);

// Runs the wait, then sends exactly one text on `session`: `reply` (with
// "replication" added when there is a report and "status":"accepted" for a
// degraded timeout), or the error reply of the outcome's code and details
// for `action` and `block_id`. Threads as wait_for_commit_quorum.
void send_after_quorum(boost::asio::io_context& io_ctx,
                       std::shared_ptr<Request> session,
                       const StorageSyncConfig& storage_sync, const StorageConfig& storage,
                       std::string action, std::string block_id, storage::CommitInfo commit,
                       nlohmann::json reply);

// The acknowledgement file's object, or an empty object when it is missing,
// unreadable, unparsable or not an object. Never throws.
nlohmann::json load_quorum_acks(const StorageConfig& storage, const std::string& commit_id);

// Cluster size: max(1 + peers whose role is exactly "active",
// quorum.minimum_cluster_nodes).
std::uint32_t quorum_cluster_size(const StorageSyncConfig& storage_sync);

// Acknowledgements needed: 1 below 2 nodes, else a strict majority
// (so both of a two-node cluster).
std::uint32_t required_quorum_acks(const StorageSyncConfig& storage_sync);

// The outcome once the deadline passed, from a fresh reading of the file:
// degraded acceptance when allowed, else QUORUM_NOT_REACHED with details
// "commit_id", "required_acks", "applied_acks", "retryable", "timeout_ms"
// (and "pending_nodes", "peers" when the file has them).
QuorumWaitOutcome make_quorum_timeout_outcome(const StorageSyncConfig& storage_sync,
                                              const StorageConfig& storage,
                                              const std::string& commit_id);

}  // namespace qel::business
